/*
 * Checks the Modbus frame builders and reply readers against fixed bytes: the CRC routine and its
 * wire-order result, the RTU request frames, the taking of an RTU read reply, and the TCP frames
 * with their MBAP header and reply judgment. Each test runs one function over a table of cases and
 * compares exact bytes or return codes. The read-reply cases prefill the caller's array with
 * 0xAAAA and 0xBBBB, so a refused reply shows that nothing was written. The tests share no state.
 */
#include "link/modbus_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ModbusCrc, KnownFramesAndTheSwappedResult)
{
    const struct {
        Bytes data;
        std::uint16_t swapped;  // what MB_Calc_CRC returns: wire order, high byte first
    } cases[] = {
        {{0x17, 0x03, 0x00, 0x00, 0x00, 0x02}, 0xC6FD},  // the identification read of slave 23
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5CD},  // a classic read of 10 registers
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x7687},
        {{0x01}, 0x7E80},
    };
    // The end index is inclusive: six bytes are passed as 0..5, and the single byte 0x01 as 0..0.
    for (const auto& c : cases)
        EXPECT_EQ(MB_Calc_CRC(c.data, 0, static_cast<std::uint16_t>(c.data.size() - 1)), c.swapped);
}

TEST(ModbusCrc, EmptyAndOutOfRangeSpans)
{
    const Bytes d = {0x17, 0x03, 0x00, 0x00, 0x00, 0x02};
    // A start after the end covers no byte, so the result stays at 0xFFFF, the CRC's starting
    // value.
    EXPECT_EQ(MB_Calc_CRC(d, 3, 2), 0xFFFF);
    EXPECT_EQ(MB_Calc_CRC({}, 0, 0), 0xFFFF);
    // A range past the end is cut at the data's end.
    EXPECT_EQ(MB_Calc_CRC(d, 0, 500), 0xC6FD);
    // A start past the six bytes leaves nothing to cover, which gives the same 0xFFFF.
    EXPECT_EQ(MB_Calc_CRC(d, 9, 12), 0xFFFF);
}

TEST(ModbusRtuFrames, RequestsGoOutByteForByte)
{
    // The CRC goes out as C6 FD, the same order as the swapped 0xC6FD above.
    EXPECT_EQ(MB_Read_Frame(23, 3, 0, 2), (Bytes{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD}));
    // The control register's write: function 103 in the layout of function 6.
    EXPECT_EQ(MB_Write_Single_Frame(23, 103, 12, 3187), (Bytes{0x17, 0x67, 0x00, 0x0C, 0x0C, 0x73, 0xB2, 0x12}));

    std::array<std::uint16_t, 31> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(0x1000 + i);
    // The frame is address, function, start (2 bytes), count (2 bytes), byte count, 60 data bytes
    // and CRC (2 bytes), so 9 + 2·30 = 69.
    const Bytes multi = MB_Write_Multi_Frame(23, 16, 32, 30, values);
    ASSERT_EQ(multi.size(), 69u);  // 9 + 2n for the largest request
    EXPECT_EQ(multi[6], 60);
    EXPECT_EQ(multi[7], 0x10);
    EXPECT_EQ(multi[8], 0x00);
    EXPECT_EQ(multi[65], 0x10);  // the 30th value, 0x101D, ends the data
    EXPECT_EQ(multi[66], 0x1D);
    EXPECT_EQ(multi[67], 0xCD);  // the CRC, low byte first
    EXPECT_EQ(multi[68], 0x39);
    // More than the frame buffer holds, none, or more than the values given: nothing.
    EXPECT_TRUE(MB_Write_Multi_Frame(23, 16, 32, 31, values).empty());
    EXPECT_TRUE(MB_Write_Multi_Frame(23, 16, 32, 0, values).empty());
    // Only two values are given for a count of 3.
    EXPECT_TRUE(MB_Write_Multi_Frame(23, 16, 32, 3, std::span(values).first(2)).empty());
}

TEST(ModbusRtuFrames, ReadRepliesAreTakenOnlyWhenWholeAndSound)
{
    const std::array<std::uint16_t, 2> untouched = {0xAAAA, 0xBBBB};
    const struct {
        const char* what;
        Bytes reply;
        std::uint16_t requested;
        std::size_t room;
        bool taken;
        std::vector<std::uint16_t> values;
    } cases[] = {
        {"normal", {0x17, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7, 0xD9, 0xE0}, 2, 2, true, {6101, 215}},
        {"bad CRC", {0x17, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7, 0x00, 0x00}, 2, 2, false, {0xAAAA, 0xBBBB}},
        {"too short for n", {0x17, 0x03, 0x02, 0x17, 0xD5, 0x3F, 0xE8}, 2, 2, false, {0xAAAA, 0xBBBB}},
        {"three bytes", {0x17, 0x03, 0x04}, 1, 2, false, {0xAAAA, 0xBBBB}},
        {"nothing", {}, 0, 2, false, {0xAAAA, 0xBBBB}},
        {"byte count 0 copies one", {0x17, 0x03, 0x00, 0x12, 0x34, 0x5D, 0x30}, 0, 2, true, {0x1234, 0xBBBB}},
        {"byte count beyond the caller's array", {0x17, 0x03, 0xFE, 0x00, 0x01, 0x00, 0x02, 0x85, 0xE7}, 2, 1, true,
         {0x0001, 0xBBBB}},
        {"byte count beyond the bytes that came", {0x17, 0x03, 0xFE, 0x00, 0x01, 0x00, 0x02, 0x85, 0xE7}, 2, 2, true,
         {0x0001, 0x0002}},
    };
    for (const auto& c : cases) {
        // Every case restarts from the sentinels, and std::span::first(room) limits how many of
        // them the reader may write.
        std::array<std::uint16_t, 2> values = untouched;
        EXPECT_EQ(MB_Take_Read_Reply(c.reply, c.requested, std::span(values).first(c.room)), c.taken) << c.what;
        EXPECT_EQ(std::vector<std::uint16_t>(values.begin(), values.end()), c.values) << c.what;
    }
}

TEST(ModbusTcpFrames, RequestsCarryTheMbapHeader)
{
    EXPECT_EQ(MBTCP_Read_Frame(0x0102, 23, 3, 0, 2),
              (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 23, 0x03, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(MBTCP_Write_Single_Frame(7, 23, 103, 12, 4258),
              (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 23, 103, 0x00, 12, 0x10, 0xA2}));
    std::vector<std::uint16_t> values(125, 0x0102);
    // The 13 bytes are the 7-byte MBAP header plus function, start, count and byte count; 124
    // registers add 248 data bytes.
    const Bytes multi = MBTCP_Write_Multi_Frame(1, 23, 16, 5, 124, values);
    ASSERT_EQ(multi.size(), 13u + 248u);
    EXPECT_EQ(multi[4], 0);
    EXPECT_EQ(multi[5], 255);  // 2n + 7 in one byte
    EXPECT_EQ(multi[12], 248);
    // With 125 registers the length field would be 2·125 + 7 = 257, and the builder returns an
    // empty frame.
    EXPECT_TRUE(MBTCP_Write_Multi_Frame(1, 23, 16, 5, 125, values).empty());
}

TEST(ModbusTcpFrames, RepliesAreJudgedByHeaderFunctionAndLength)
{
    // The length field 7 counts the unit, the function, the byte count and four data bytes.
    const Bytes readOk = {0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 23, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7};
    const struct {
        const char* what;
        Bytes reply;
        std::uint16_t transaction;
        std::uint8_t function;
        std::uint16_t count;
        // As the cases show, 1 means an accepted read or write echo and 2 an exception reply. -1
        // means a header, function, length or size mismatch. The unit identifier is never
        // compared.
        int result;
    } cases[] = {
        {"read", readOk, 5, 3, 2, 1},
        {"other unit identifier", {0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 99, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7}, 5, 3,
         2, 1},
        {"stale transaction", readOk, 6, 3, 2, -1},
        {"protocol not 0", {0x00, 0x05, 0x00, 0x01, 0x00, 0x07, 23, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7}, 5, 3, 2, -1},
        {"wrong length field", {0x00, 0x05, 0x00, 0x00, 0x00, 0x08, 23, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7}, 5, 3, 2,
         -1},
        {"other function", readOk, 5, 4, 2, -1},
        {"write echo", {0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 23, 103, 0x00, 12, 0x10, 0xA2}, 9, 103, 0, 1},
        {"write, wrong length", {0x00, 0x09, 0x00, 0x00, 0x00, 0x05, 23, 103, 0x00, 12, 0x10, 0xA2}, 9, 103, 0, -1},
        {"exception of the exact size", {0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 23, 0xE7, 0x02, 0, 0, 0}, 9, 103, 0, 2},
        {"too short to judge", {0x00, 0x09, 0x00}, 9, 103, 0, -1},
    };
    for (const auto& c : cases) {
        std::array<std::uint16_t, 2> values{};
        EXPECT_EQ(MBTCP_Judge_Reply(c.reply, c.transaction, c.function, c.count, values), c.result) << c.what;
    }
    // A one-element array takes only the first register, 0x17D5 = 6101, although the reply carries
    // two.
    std::array<std::uint16_t, 1> one{};
    EXPECT_EQ(MBTCP_Judge_Reply(readOk, 5, 3, 2, one), 1);
    EXPECT_EQ(one[0], 6101);
}

}  // namespace
