#include "firmware/bootloader_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace firmware;

TEST(BootloaderFrame, RequestsGoOutByteForByte)
{
    const std::array<std::uint8_t, 4> bootOff = {0xFF, 0x03, 0x00, 0x00};
    const std::array<std::uint8_t, 3> at0800 = {0x00, 0x08, 0x00};
    const std::array<std::uint8_t, 3> at1000 = {0x00, 0x10, 0x00};
    const struct {
        const char* what;
        Bytes frame;
        Bytes expected;
    } cases[] = {
        {"model", BL_Request_Frame(0, 2, {}), {0x10, 0x02, 0x00, 0x02, 0xFE, 0x10, 0x03}},
        {"identity", BL_Request_Frame(8, 4, {}), {0x10, 0x02, 0x08, 0x04, 0xF4, 0x10, 0x03}},
        {"reset: a zero sum checks as 0", BL_Request_Frame(0, 0, {}), {0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03}},
        {"boot mode off", BL_Request_Frame(5, 1, bootOff),
         {0x10, 0x02, 0x05, 0x01, 0xFF, 0x03, 0x00, 0x00, 0xF8, 0x10, 0x03}},
        {"erase at 0x0800", BL_Request_Frame(3, 8, at0800),
         {0x10, 0x02, 0x03, 0x08, 0x00, 0x08, 0x00, 0xED, 0x10, 0x03}},
        {"erase at 0x1000: its 0x10 doubled", BL_Request_Frame(3, 8, at1000),
         {0x10, 0x02, 0x03, 0x08, 0x00, 0x10, 0x10, 0x00, 0xE5, 0x10, 0x03}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
}

TEST(BootloaderFrame, AnAllDleBlockFitsTheFrameBuffer)
{
    Bytes data = {0x00, 0x14, 0x00};  // block at 0x1400
    data.insert(data.end(), 128, 0x10);
    const Bytes frame = BL_Request_Frame(2, 2, data);
    EXPECT_EQ(frame.size(), 266u);  // 4 delimiters, 5 plain bytes, 128 doubled
    data[1] = 0x10;                 // at 0x1000 an address byte is doubled too
    EXPECT_EQ(BL_Request_Frame(2, 2, data).size(), 267u);
    EXPECT_LE(frame.size(), kMax_Request_Frame);
    // The checksum closes the sum to 0.
    EXPECT_EQ(BCC_Calc(BL_Unstuff(std::span(frame).subspan(2, frame.size() - 4)), 0, 500), 0);
}

TEST(BootloaderFrame, RepliesAreUnstuffedAndChecked)
{
    const Bytes model = {0x10, 0x02, 0x00, 0x02, 0x17, 0xD4, 0x13, 0x10, 0x03};
    std::array<std::uint8_t, 2> two{};
    ASSERT_TRUE(BL_Take_Reply(BL_Unstuff(model), two));
    EXPECT_EQ((two[0] << 8) | two[1], 6100);

    Bytes corrupted = model;
    corrupted[5] ^= 0x01;
    two = {0xAA, 0xBB};
    EXPECT_FALSE(BL_Take_Reply(BL_Unstuff(corrupted), two));

    // A doubled 0x10 in the data is one byte.
    const Bytes stuffed = {0x10, 0x02, 0x00, 0x02, 0x10, 0x10, 0x00, 0xEE, 0x10, 0x03};
    ASSERT_TRUE(BL_Take_Reply(BL_Unstuff(stuffed), two));
    EXPECT_EQ((two[0] << 8) | two[1], 0x1000);
}

// A reply acknowledges its command only when it carries the command's data
// bytes, no more and no fewer, and passes its sum. The header bytes are not
// examined. Refused replies leave the caller's buffer as it was; one refused
// for its length is told with its bytes.
TEST(BootloaderFrame, OnlyAWholeReplyOfTheAskedLengthIsTaken)
{
    const struct {
        const char* what;
        Bytes received;
        std::size_t asked;
        bool taken;
        Bytes data;  // the caller's buffer afterwards (it starts as 0xAA bytes)
        const char* refusal = "";  // for its length; empty: none
    } cases[] = {
        {"the identity's four bytes", {0x10, 0x02, 0x08, 0x04, 0x12, 0x34, 0x56, 0x78, 0xE0, 0x10, 0x03}, 4, true,
         {0x12, 0x34, 0x56, 0x78}},
        // Noise read in one burst with the reply, after its DLE ETX.
        {"bytes after the frame's end", {0x10, 0x02, 0x08, 0x04, 0x12, 0x34, 0x56, 0x78, 0xE0, 0x10, 0x03, 0x00, 0xFF,
                                         0x55, 0xAA}, 4, true, {0x12, 0x34, 0x56, 0x78}},
        {"the reset's reply carries nothing", {0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03}, 0, true, {}},
        {"one data byte fewer than asked", {0x10, 0x02, 0x08, 0x04, 0x12, 0x34, 0x56, 0x58, 0x10, 0x03}, 4, false,
         {0xAA, 0xAA, 0xAA, 0xAA},
         "bootloader reply refused: 3 data bytes where 4 were asked for: 10 02 08 04 12 34 56 58 10 03"},
        {"header and checksum, no data", {0x10, 0x02, 0x02, 0x00, 0xFE, 0x10, 0x03}, 4, false,
         {0xAA, 0xAA, 0xAA, 0xAA}, "bootloader reply refused: 0 data bytes where 4 were asked for: 10 02 02 00 FE 10 03"},
        // An erase's eight bytes answering a block write (two asked).
        {"another command's longer reply", {0x10, 0x02, 0x03, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0xD1, 0x10, 0x03}, 2,
         false, {0xAA, 0xAA},
         "bootloader reply refused: 8 data bytes where 2 were asked for: 10 02 03 08 01 02 03 04 05 06 07 08 D1 10 03"},
        // A half-reset unit's frames: their sum over nothing is 0, yet they
        // carry no header and no checksum.
        {"empty frame", {0x10, 0x02, 0x10, 0x03}, 0, false, {},
         "bootloader reply refused: too short for a header and a checksum, 0 data bytes asked for: 10 02 10 03"},
        {"one byte, zero sum", {0x10, 0x02, 0x00, 0x10, 0x03}, 0, false, {}},
        {"two bytes, zero sum", {0x10, 0x02, 0x00, 0x00, 0x10, 0x03}, 0, false, {}},
        {"a trailing lone DLE", {0x10, 0x02, 0x00, 0x00, 0x10}, 0, false, {}},
        {"only the start", {0x10, 0x02}, 2, false, {0xAA, 0xAA}},
        {"nothing", {}, 2, false, {0xAA, 0xAA},
         "bootloader reply refused: too short for a header and a checksum, 2 data bytes asked for:"},
    };
    for (const auto& c : cases) {
        Bytes out(c.asked, 0xAA);
        EXPECT_EQ(BL_Take_Reply(BL_Unstuff(c.received), out), c.taken) << c.what;
        EXPECT_EQ(out, c.data) << c.what;
        if (*c.refusal || c.taken) {
            EXPECT_EQ(BL_Length_Refusal(c.received, c.asked), c.refusal) << c.what;
        }
    }
}

// A late reply to an earlier request can reach the updater in one burst
// with the reply to the current one; noise can lie between them.
TEST(BootloaderFrame, TheFrameThatCarriesTheAskedBytesIsTakenFromABurst)
{
    const Bytes identity = {0x10, 0x02, 0x08, 0x04, 0x17, 0xD5, 0x00, 0x69, 0x9F, 0x10, 0x03};
    const Bytes model = {0x10, 0x02, 0x00, 0x02, 0x17, 0xD5, 0x12, 0x10, 0x03};
    const Bytes stuffedModel = {0x10, 0x02, 0x00, 0x02, 0x10, 0x10, 0x00, 0xEE, 0x10, 0x03};
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char* what;
        Bytes received;
        bool taken;
        Bytes data;
    } cases[] = {
        {"a late identity reply, then the model's", join({identity, model}), true, {0x17, 0xD5}},
        {"noise between them", join({identity, {0x00, 0xFF}, model}), true, {0x17, 0xD5}},
        {"the model's first, then another", join({model, identity}), true, {0x17, 0xD5}},
        {"a stuffed reply first", join({stuffedModel, identity}), true, {0x10, 0x00}},
        // The identity's data 10 03 56 78, stuffed: its 10 10 03 is no end.
        {"a passed-over frame holding 10 10 03",
         join({{0x10, 0x02, 0x08, 0x04, 0x10, 0x10, 0x03, 0x56, 0x78, 0x13, 0x10, 0x03}, model}), true, {0x17, 0xD5}},
        {"no frame carries two bytes", join({identity, identity}), false, {0xAA, 0xAA}},
        {"a cut-short second frame", join({identity, {0x10, 0x02, 0x00, 0x02, 0x17}}), false, {0xAA, 0xAA}},
        // Cut where the read ended, just after a data byte 03: its length and
        // sum are a model reply's, but no DLE ETX closed it.
        {"a second frame cut after a data byte 03", join({identity, {0x10, 0x02, 0x00, 0x02, 0x17, 0xD5, 0x12, 0x03}}),
         false, {0xAA, 0xAA}},
        {"a lone frame cut after a data byte 03", {0x10, 0x02, 0x00, 0x02, 0x17, 0xD5, 0x12, 0x03}, false, {0xAA, 0xAA}},
    };
    for (const auto& c : cases) {
        Bytes out(2, 0xAA);
        EXPECT_EQ(BL_Take_Reply_From(c.received, out), c.taken) << c.what;
        EXPECT_EQ(out, c.data) << c.what;
    }
}

TEST(BootloaderFrame, ChecksumSum)
{
    const Bytes b = {1, 2, 3, 250};
    EXPECT_EQ(BCC_Calc(b, 0, 3), 0);
    EXPECT_EQ(BCC_Calc(b, 1, 2), 5);
    EXPECT_EQ(BCC_Calc(b, 2, 1), 0);
    EXPECT_EQ(BCC_Calc(b, 0, 100), 0);
}

}  // namespace
