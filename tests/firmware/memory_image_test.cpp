/*
 * Tests how a slot's image is filled from a package, how its top programming address follows the
 * processor type, and how its range length and block counts are derived. Used_Slots gives every
 * slot a recognisable earlier image and flag pattern, so each test can tell whether
 * Load_Binary_File overwrote a slot, left it alone or cleared it. Slot 1 is keyed by a product
 * number and slots 2 and 3 by their own number. The range cases feed Prog_Range_Length and
 * Prog_Range_Blocks the same record, so each row shows how one length becomes each block count.
 */
#include "firmware/memory_image.h"
#include "firmware/pmem_rec.h"
#include "tests/firmware/test_package.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace firmware;
using testpkg::All_Flags;
using testpkg::Image_Of;

// A slot whose image and flags hold a recognisable earlier state.
std::unique_ptr<Slot_State> Used_Slots()
{
    auto s = std::make_unique<Slot_State>();
    for (auto& m : s->PMem_Store) {
        m.Image.fill(0xA5);
        // Only every third block (0, 3, 6, ...) is flagged, so neither All_Flags(m, true) nor
        // All_Flags(m, false) holds beforehand; finding all flags set afterwards proves the load
        // set them.
        for (std::size_t k = 0; k < m.Block_Flags.size(); ++k) m.Block_Flags[k] = k % 3 == 0;
    }
    return s;
}

TEST(LoadBinaryFile, ReadsTheNamedImageAndFlagsEveryBlock)
{
    struct Case {
        int slot;
        std::int32_t kx;
        const char* file;
    };
    // Slots 2 and 3 ignore the number (-1) and read HFILE_2 or HFILE_3; slot 1 reads the image
    // named after its number.
    const Case cases[] = {{2, -1, "HFILE_2"}, {3, -1, "HFILE_3"}, {1, 6103, "HFILE_6103"}, {1, 6100, "HFILE_6100"}};
    const Package shipped;
    for (const auto& c : cases) {
        auto s = Used_Slots();
        Load_Binary_File(*s, shipped, c.slot, c.kx);
        const TPMem_Rec& m = s->PMem_Store[static_cast<std::size_t>(c.slot)];
        EXPECT_EQ(Image_Of(m), testpkg::Source_File(c.file)) << c.file;
        EXPECT_TRUE(All_Flags(m, true)) << c.file;
    }
}

TEST(LoadBinaryFile, MissingImageLeavesTheSlotAsItWas)
{
    // 6106 passes the manufacturer check, but the package has no image for it.
    auto s = Used_Slots();
    // Copied before the failing call, so the comparisons below show that nothing was half written
    // when the error was raised.
    const TPMem_Rec before = s->PMem_Store[1];
    try {
        Load_Binary_File(*s, Package(), 1, 6106);
        FAIL() << "no error";
    } catch (const Missing_Resource& e) {
        // The error names the resource as HFile_6106 although the stored file is HFILE_…; names
        // are matched without regard to case.
        EXPECT_EQ(e.Name(), QStringLiteral("HFile_6106"));
    }
    EXPECT_EQ(s->PMem_Store[1].Image, before.Image);
    EXPECT_EQ(s->PMem_Store[1].Block_Flags, before.Block_Flags);
}

TEST(LoadBinaryFile, ShortImageLeavesZerosNotTheEarlierImage)
{
    testpkg::Test_Package pkg;
    // Only 100 bytes, so the rest of the image shows whether the load cleared the earlier 0xA5
    // fill first.
    pkg.Put("HFILE_2", QByteArray(100, '\x10'));
    auto s = Used_Slots();
    Load_Binary_File(*s, pkg.Package(), 2, -1);
    const QByteArray image = Image_Of(s->PMem_Store[2]);
    EXPECT_EQ(image.left(100), QByteArray(100, '\x10'));
    EXPECT_EQ(image.mid(100), QByteArray(qsizetype{kImage_Size} - 100, '\0'));
}

TEST(LoadBinaryFile, RejectsSlotsOutsideOneToThree)
{
    auto s = Used_Slots();
    // Slots are 1 to 3; 0 and 4 throw, and Set_Max_Prog_Addr checks its slot the same way.
    EXPECT_THROW(Load_Binary_File(*s, Package(), 0, -1), std::out_of_range);
    EXPECT_THROW(Load_Binary_File(*s, Package(), 4, -1), std::out_of_range);
    EXPECT_THROW(Set_Max_Prog_Addr(*s, 4), std::out_of_range);
}

TEST(SetMaxProgAddr, ProcessorTypeGivesTheTopAddress)
{
    struct Case {
        std::uint16_t type;
        std::uint32_t max;
    };
    const Case cases[] = {
        {2525, 0xBFFF}, {2620, 0xFFFF}, {4321, 0x1FFF}, {4680, 0xFFFF}, {6622, 0xFFFF},
        {0, 0x1234},    {4681, 0x1234},  // unknown types keep the earlier value
    };
    for (const auto& c : cases) {
        auto s = std::make_unique<Slot_State>();
        s->Processor_Number[2] = c.type;
        // A marker value that survives only when the type is not in the table.
        s->PMem_Store[2].Max_Prog_Addr = 0x1234;
        Set_Max_Prog_Addr(*s, 2);
        EXPECT_EQ(s->PMem_Store[2].Max_Prog_Addr, c.max) << c.type;
    }
}

TEST(ProgRange, LengthAndBlockCounts)
{
    struct Case {
        const char* what;
        std::uint32_t start, max;
        std::uint32_t length, writes, erases, chunks12, chunks24;
    };
    // Length is max - start + 1 and counts keep whole blocks only: 0xFFFF - 0x0800 + 1 = 63488
    // bytes, 63488 / 12 = 5290.67 gives 5290, and 496 and 124 match 128- and 512-byte blocks. An
    // inverted range has length 0, a single byte fills no block, and a top past the image is cut
    // at 0xFFFF.
    const Case cases[] = {
        {"CPU-1 as shipped", 0x0800, 0xFFFF, 0xF800, 496, 124, 5290, 2645},
        {"CPU-2 and HMI as shipped", 0x1000, 0xFFFF, 0xF000, 480, 120, 5120, 2560},
        {"one byte", 0x1000, 0x1000, 1, 0, 0, 0, 0},
        {"inverted", 0x1000, 0x0FFF, 0, 0, 0, 0, 0},
        {"unknown type, top still 0", 0x0800, 0, 0, 0, 0, 0, 0},
        {"top beyond the image ends at 0xFFFF", 0x1000, 0xFFFFFFFF, 0xF000, 480, 120, 5120, 2560},
        {"start beyond the image", 0x20000, 0xFFFFFFFF, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto m = std::make_unique<TPMem_Rec>();
        m->Prog_Mem_Start = c.start;
        m->Max_Prog_Addr = c.max;
        EXPECT_EQ(Prog_Range_Length(*m), c.length) << c.what;
        EXPECT_EQ(Prog_Range_Blocks(*m, kWrite_Block_Size), c.writes) << c.what;
        EXPECT_EQ(Prog_Range_Blocks(*m, kErase_Block_Size), c.erases) << c.what;
        EXPECT_EQ(Prog_Range_Blocks(*m, 12), c.chunks12) << c.what;
        EXPECT_EQ(Prog_Range_Blocks(*m, 24), c.chunks24) << c.what;
        // A block size of zero gives zero blocks rather than a division by zero.
        EXPECT_EQ(Prog_Range_Blocks(*m, 0), 0u) << c.what;
    }
}

}  // namespace
