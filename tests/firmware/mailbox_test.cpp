#include "firmware/mailbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using firmware::Mailbox_Command;
using firmware::Mailbox_Status;

std::vector<std::uint16_t> Regs(const firmware::Mailbox_Block& b)
{
    return {b.Values().begin(), b.Values().end()};
}

// A slot with a program range from `start` to `last`; heap-held, the image is 64 KiB.
std::unique_ptr<firmware::TPMem_Rec> Slot(std::uint32_t start, std::uint32_t last)
{
    auto m = std::make_unique<firmware::TPMem_Rec>();
    m->Prog_Mem_Start = start;
    m->Max_Prog_Addr = last;
    return m;
}

struct Location_Case {
    int slot;
    std::uint16_t cpu1_version;
    std::uint16_t first;
    std::uint16_t size;
};

TEST(Mailbox, LocationFollowsTheRunningCPU1Firmware)
{
    // CPU-1 from v2.16 serves the 16-register form, with CPU-2's mailbox moved
    // 6 registers on; older or unknown (0) firmware the 10-register form.
    const Location_Case cases[] = {
        {2, 230, 32, 16}, {3, 230, 16, 16}, {2, 216, 32, 16}, {2, 215, 26, 10},
        {3, 215, 16, 10}, {2, 0, 26, 10},   {3, 0, 16, 10},
    };
    for (const auto& c : cases) {
        const auto at = firmware::Mailbox_At(c.slot, 23, c.slot == 2 ? 26 : 16, c.cpu1_version);
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " CPU-1 v" << c.cpu1_version);
        EXPECT_EQ(at.Slave, 23);
        EXPECT_EQ(at.First, c.first);
        EXPECT_EQ(at.Size, c.size);
        EXPECT_EQ(at.Chunk(), c.size == 16 ? 24u : 12u);
    }
}

TEST(Mailbox, CommandBlocks)
{
    using V = std::vector<std::uint16_t>;
    // The HMI's enter-boot-mode block in both forms.
    EXPECT_EQ(Regs(firmware::Command_Block(16, Mailbox_Command::Boot_Enable, 6030, 0x1234)),
              (V{0, 0, 5316, 6030, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 92}));
    EXPECT_EQ(Regs(firmware::Command_Block(10, Mailbox_Command::Boot_Enable, 6030, 0x1234)),
              (V{0, 0, 5316, 6030, 0, 0, 0, 0, 0, 92}));
    // Erase and start programming carry the image CRC before the model.
    EXPECT_EQ(Regs(firmware::Command_Block(10, Mailbox_Command::Erase, 6087, 0x374B)),
              (V{0, 0, 2934, 0x374B, 6087, 0, 0, 0, 0, 92}));
    EXPECT_EQ(Regs(firmware::Command_Block(16, Mailbox_Command::Start_Prog, 6087, 0x374B)),
              (V{0, 0, 5072, 0x374B, 6087, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 92}));
    // Starting the bootloader is given longer than the other commands.
    EXPECT_EQ(firmware::Command_Timeout(Mailbox_Command::Boot_Enable), 30);
    EXPECT_EQ(firmware::Command_Timeout(Mailbox_Command::Erase), 15);
    EXPECT_EQ(firmware::Command_Timeout(Mailbox_Command::Start_Prog), 15);
}

TEST(Mailbox, ImageCRCRegisterHoldsTheCRCLowByteFirst)
{
    auto m = Slot(0x1000, 0x1008);
    std::memcpy(&m->Image[0x1000], "123456789", 9);
    // Bytes outside the range do not count.
    m->Image[0x0FFF] = 0xAA;
    m->Image[0x1009] = 0xBB;
    // CRC-16/MODBUS of "123456789" is 0x4B37.
    EXPECT_EQ(firmware::Image_CRC_Register(*m), 0x374B);

    // An empty (inverted) range: the CRC's initial value.
    EXPECT_EQ(firmware::Image_CRC_Register(*Slot(0x1000, 0x0FFF)), 0xFFFF);
    // A range reaching past the image is cut at its end.
    auto wide = Slot(0xFFF7, 0x1FFFF);
    std::memcpy(&wide->Image[0xFFF7], "123456789", 9);
    EXPECT_EQ(firmware::Image_CRC_Register(*wide), 0x374B);
}

TEST(Mailbox, DataBlockKCarriesItsOffsetAndBytesHighFirst)
{
    // Every image byte differs from its neighbours and from the bytes 256
    // on: byte a holds the low 8 bits of a * 13 + a / 256. The registers
    // below were worked out by hand from that rule: 0x1018 holds 0x48, 0x1019
    // holds 0x55, so the first data register of block 1 is 0x4855.
    auto m = Slot(0x1000, 0xFFFF);
    for (std::uint32_t a = 0; a < firmware::kImage_Size; ++a) m->Image[a] = static_cast<std::uint8_t>(a * 13 + a / 256);

    using V = std::vector<std::uint16_t>;
    const struct {
        std::uint16_t size;
        std::uint32_t k;
        V regs;  // status words, offset, data high byte first, marker 166
    } cases[] = {
        {16, 1,  // bytes 0x1018..0x102F
         {0, 0, 0x0018, 0x4855, 0x626F, 0x7C89, 0x96A3, 0xB0BD, 0xCAD7, 0xE4F1, 0xFE0B, 0x1825, 0x323F, 0x4C59,
          0x6673, 166}},
        {10, 7,  // bytes 0x1054..0x105F
         {0, 0, 0x0054, 0x5461, 0x6E7B, 0x8895, 0xA2AF, 0xBCC9, 0xD6E3, 166}},
        {16, 2559,  // the last chunk, 0xFFE8..0xFFFF
         {0, 0, 0xEFE8, 0xC7D4, 0xE1EE, 0xFB08, 0x1522, 0x2F3C, 0x4956, 0x6370, 0x7D8A, 0x97A4, 0xB1BE, 0xCBD8,
          0xE5F2, 166}},
        {10, 5119,  // the last chunk, 0xFFF4..0xFFFF
         {0, 0, 0xEFF4, 0x6370, 0x7D8A, 0x97A4, 0xB1BE, 0xCBD8, 0xE5F2, 166}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regs(firmware::Data_Block(c.size, *m, c.k)), c.regs) << c.size << " registers, block " << c.k;
}

TEST(Mailbox, DataBlockNeverReadsPastTheImage)
{
    // A chunk asked for beyond the image end (a range the caller got wrong)
    // reads zeros there instead of memory behind the image.
    auto m = Slot(0xFFF8, 0xFFFF);
    m->Image.fill(0x11);
    const auto b = firmware::Data_Block(16, *m, 0);
    EXPECT_EQ(b.Regs[3], 0x1111);
    EXPECT_EQ(b.Regs[6], 0x1111);
    EXPECT_EQ(b.Regs[7], 0);
    EXPECT_EQ(b.Regs[14], 0);
}

struct Status_Case {
    std::uint16_t word0;
    std::uint16_t word1;
    Mailbox_Status expected;
};

TEST(Mailbox, StatusWords)
{
    const Status_Case cases[] = {
        {0x0000, 0x0000, Mailbox_Status::None},
        {0x8000, 0x0000, Mailbox_Status::Complete},
        {0xC000, 0xFFFF, Mailbox_Status::Complete},  // done wins over corrupt
        {0x4000, 0x0000, Mailbox_Status::Corrupt},
        {0x4001, 0x2000, Mailbox_Status::Corrupt},
        {0x0001, 0x8800, Mailbox_Status::In_Progress},
        {0x0000, 0x1000, Mailbox_Status::In_Progress},  // only both zero is "nothing yet"
        {0x2000, 0x0000, Mailbox_Status::In_Progress},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firmware::Decode_Status(c.word0, c.word1), c.expected)
            << std::hex << c.word0 << " " << c.word1;
}

struct Progress_Case {
    std::uint32_t start;
    std::uint32_t last;
    std::uint16_t word1;
    std::uint32_t expected;
};

TEST(Mailbox, StatusProgress)
{
    const Progress_Case cases[] = {
        {0x1000, 0xFFFF, 0x8800, 50},
        {0x1000, 0xFFFF, 0x0FFF, 0},   // below the range
        {0x1000, 0xFFFF, 0x1000, 0},
        {0x1000, 0xFFFF, 0xFFFF, 99},  // the last address: just under 100 until done
        {0x1000, 0x1FFF, 0xFFFF, 100}, // past the range: the bar stops at its end
        {0x1000, 0x0FFF, 0x1000, 100}, // an empty range has nothing left to do
        {0x1000, 0x0FFE, 0x1000, 100},
    };
    for (const auto& c : cases) {
        auto m = Slot(c.start, c.last);
        EXPECT_EQ(firmware::Status_Progress(*m, c.word1), c.expected)
            << std::hex << c.start << ".." << c.last << " at " << c.word1;
    }
}

}  // namespace
