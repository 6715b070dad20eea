/*
 * Tests the package that the upgrade reads its images, notes and settings from. Package::Read
 * returns a named file, matched without regard to case and cut to a given byte count.
 * Load_Resource_Word turns a file's first two bytes into a 16-bit value. A missing name raises
 * Missing_Resource carrying that name. The default root, used by every default-constructed
 * Package, can be pointed at a test package and must then be put back.
 */
#include "firmware/package.h"
#include "firmware/pmem_rec.h"
#include "tests/firmware/test_package.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSet>

#include <algorithm>

namespace {

using firmware::Load_Resource_Word;
using firmware::Missing_Resource;
using firmware::Package;

TEST(Package, LoadsExactlyTheCommittedFiles)
{
    const Package shipped;
    // The committed source files and the shipped root must hold the same names; 1 << 20 is above
    // any file's size, so each Read returns the whole file.
    const QStringList sources = QDir(testpkg::Source_Dir()).entryList(QDir::Files);
    const QStringList loaded =
        QDir(QString::fromLatin1(firmware::kShipped_Package_Root)).entryList(QDir::Files);
    EXPECT_EQ(QSet<QString>(sources.begin(), sources.end()), QSet<QString>(loaded.begin(), loaded.end()));
    ASSERT_EQ(sources.size(), 28);
    for (const QString& name : sources)
        EXPECT_EQ(shipped.Read(name, 1 << 20), testpkg::Source_File(name)) << name.toStdString();
}

TEST(Package, ImagesAreWholeAddressSpacesRichInDLE)
{
    const Package shipped;
    const QStringList images = {"HFILE_6100", "HFILE_6101", "HFILE_6102", "HFILE_6103",
                                "HFILE_6104", "HFILE_6105", "HFILE_2",    "HFILE_3"};
    QSet<QByteArray> distinct;
    for (const QString& name : images) {
        const QByteArray image = shipped.Read(name, 1 << 20);
        ASSERT_EQ(image.size(), qsizetype{firmware::kImage_Size}) << name.toStdString();
        distinct.insert(image);
        // The bootloader framing doubles every 0x10; the images must make it
        // do so often, and once for a whole block inside every slot's range.
        EXPECT_GT(image.count('\x10'), 4096) << name.toStdString();
        bool dle_block = false;
        // Only 128-byte blocks aligned from 0x1000 are checked.
        for (qsizetype at = 0x1000; at < image.size() && !dle_block; at += 128)
            dle_block = image.mid(at, 128) == QByteArray(128, '\x10');
        EXPECT_TRUE(dle_block) << name.toStdString();
    }
    // Every image differs from the others, so reading the wrong name cannot still pass.
    EXPECT_EQ(distinct.size(), images.size());
}

TEST(Package, NamesResolveWithoutRegardToCase)
{
    const Package shipped;
    const QByteArray stored = testpkg::Source_File("VERTEXT_6087");
    for (const char* asked : {"VERTEXT_6087", "VerText_6087", "vertext_6087"})
        EXPECT_EQ(shipped.Read(QString::fromLatin1(asked), 1 << 20), stored) << asked;
    // A limit of 16 returns only the first 16 bytes.
    EXPECT_EQ(shipped.Read("hfile_2", 16), testpkg::Source_File("HFILE_2").left(16));
}

TEST(Package, ShippedWordsHoldTheirValues)
{
    struct Case {
        const char* name;
        std::uint16_t value;
    };
    const Case cases[] = {
        {"PROC_NUM_1", 4680},        {"PROC_NUM_2", 4680},        {"PROC_NUM_3", 4680},
        {"KX_NUM_1", 6100},          {"KX_NUM_2", 6087},          {"KX_NUM_3", 6030},
        {"FW_VER_1", 230},           {"FW_VER_2", 224},           {"FW_VER_3", 112},
        {"PROG_MEM_START_1", 0x0800}, {"PROG_MEM_START_2", 0x1000}, {"PROG_MEM_START_3", 0x1000},
        {"MB_FW_SLAVE", 23},         {"MB_FW_OFFSET", 0},         {"MB_CTRL_SLAVE", 23},
        {"MB_CTRL_OFFSET", 12},      {"EXT_PROC_REV", 1},
    };
    const Package shipped;
    for (const auto& c : cases)
        EXPECT_EQ(Load_Resource_Word(shipped, QString::fromLatin1(c.name)), c.value) << c.name;
}

TEST(Package, ShortAndLongWordResourcesReadFromTheirFirstBytes)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::uint16_t value;
    };
    // Words are low byte first: "\x34\x12" gives 0x1234, a lone byte is the low byte, and missing
    // bytes count as zero.
    const Case cases[] = {
        {"one byte is the low byte", QByteArray("\xAB", 1), 0x00AB},
        {"empty reads 0", QByteArray(), 0},
        {"extra bytes are ignored", QByteArray("\x34\x12\xFF", 3), 0x1234},
        {"high bit set stays unsigned", QByteArray("\xFF\xFF", 2), 0xFFFF},
    };
    testpkg::Test_Package pkg;
    for (const auto& c : cases) {
        // Each case overwrites the same resource, so every read sees only that case's bytes.
        pkg.Put("EXT_PROC_REV", c.bytes);
        EXPECT_EQ(Load_Resource_Word(pkg.Package(), "EXT_PROC_REV"), c.value) << c.what;
    }
}

TEST(Package, MissingResourceIsATypedErrorNamingIt)
{
    const Package shipped;
    try {
        Load_Resource_Word(shipped, "KX_NUM_4");
        FAIL() << "no error";
    } catch (const Missing_Resource& e) {
        EXPECT_EQ(e.Name(), QStringLiteral("KX_NUM_4"));
        EXPECT_STREQ(e.what(), "Resource KX_NUM_4 not found");
    }
    // A root that does not exist also ends in Missing_Resource once a file is read.
    EXPECT_THROW(Package("/nonexistent/package").Read("HFILE_2", 2), Missing_Resource);
}

TEST(Package, DefaultRootCanPointAtATestPackage)
{
    testpkg::Test_Package pkg;
    pkg.Put_Word("KX_NUM_1", 6103);
    {
        // The destructor puts the previous root back when the block ends, so the check below and
        // later tests see the shipped package again.
        struct Restore {
            QString root = firmware::Default_Package_Root();
            ~Restore() { firmware::Set_Default_Package_Root(root); }
        } restore;
        firmware::Set_Default_Package_Root(pkg.Package().Root());
        EXPECT_EQ(Load_Resource_Word(Package(), "KX_NUM_1"), 6103);
    }
    EXPECT_EQ(Load_Resource_Word(Package(), "KX_NUM_1"), 6100);
}

}  // namespace
