/*
 * Writes small ELF files that carry a version block section, then checks the platform reader end
 * to end. It takes the block size, reads the block, parses the translation into language and code
 * page, and looks up strings by key. Files that have no such section must report size zero.
 * Malformed or empty blocks must give neither a translation nor a string.
 */
#include "platform/version_block.h"
#include "tests/support/elf_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

// The process id in the name keeps parallel test runs that share the temp directory from
// overwriting each other's files.
std::string TempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(::getpid())))
        .string();
}

std::vector<char> ReadBlock(const std::string& path)
{
    // The size call sets the buffer length, so a size of zero skips the read entirely, and a
    // failed read clears the buffer; callers then see one empty result for every kind of failure.
    std::vector<char> buf(platform::GetFileVersionInfoSize(path));
    if (!buf.empty() && !platform::GetFileVersionInfo(path, buf)) buf.clear();
    return buf;
}

TEST(VersionBlock, ReadsTranslationAndStringsFromSection)
{
    const auto path = TempPath("vb-good");
    testsupport::WriteElfWithSection(
        path, platform::kVersionSection,
        testsupport::VersionBlock({{"\\VarFileInfo\\Translation", "080904E4"},
                                   {"\\StringFileInfo\\080904E4\\FileVersion", "1.4.2.17"}}));
    const auto block = ReadBlock(path);
    ASSERT_FALSE(block.empty());
    const auto tr = platform::QueryTranslation(block);
    ASSERT_TRUE(tr);
    // The translation value "080904E4" splits into its first four hex digits as the language and
    // its last four as the code page.
    EXPECT_EQ(tr->language, 0x0809);
    EXPECT_EQ(tr->codePage, 0x04E4);
    // Keys compare without case and with or without the leading backslash.
    EXPECT_EQ(platform::QueryVersionString(block, "StringFileInfo\\080904e4\\fileversion"), "1.4.2.17");
    EXPECT_FALSE(platform::QueryVersionString(block, "StringFileInfo\\080904E4\\Comments"));
    std::remove(path.c_str());
}

TEST(VersionBlock, FilesWithoutABlockReadAsSizeZero)
{
    const auto other = TempPath("vb-other");
    testsupport::WriteElfWithSection(other, ".data.other", "ORVVER1");
    const auto notElf = TempPath("vb-text");
    { std::ofstream(notElf) << "not an executable"; }

    // Covers a file with only another section, plain text, a path that does not exist and the
    // running test binary, and each must report size zero.
    for (const auto& path : {other, notElf, TempPath("vb-missing"), platform::OwnExecutablePath()})
        EXPECT_EQ(platform::GetFileVersionInfoSize(path), 0u) << path;
    std::remove(other.c_str());
    std::remove(notElf.c_str());
}

TEST(VersionBlock, MalformedBlocksYieldNothing)
{
    struct Case {
        const char* what;
        std::string block;
    };
    // Lengths are given explicitly because the literals hold embedded NULs; the second case ends
    // partway through the translation value.
    const std::vector<Case> cases = {
        {"no magic", std::string("XXXXXXX\0k\0v\0\0", 14)},
        {"cut inside a value", std::string("ORVVER1\0\\VarFileInfo\\Translation\0" "0809", 37)},
        {"translation not hex", testsupport::VersionBlock({{"\\VarFileInfo\\Translation", "0809zz E4"}})},
        {"translation too short", testsupport::VersionBlock({{"\\VarFileInfo\\Translation", "0809"}})},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        // Both queries must fail for every case, the empty block included.
        EXPECT_FALSE(platform::QueryTranslation(c.block)) << c.what;
        EXPECT_FALSE(platform::QueryVersionString(c.block, "\\StringFileInfo\\080904E4\\FileVersion"))
            << c.what;
    }
}

}  // namespace
