// The trace's reading of each frame kind, from the unit's own example bytes
// (the identification read, the bootloader's frames) and frames whose CRCs
// were worked out apart from the updater.
#include "app/records/line_trace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case pairs a frame as sent with the exact text Decode_Sent must give. The fourth frame
// differs from the first only in its last CRC byte, so the reading says CRC BAD. Bootloader frames
// open with 0x10 0x02 and close with 0x10 0x03.
TEST(Line_Trace, RequestsAsSent)
{
    const struct {
        Bytes frame;
        const char* reading;
    } cases[] = {
        {{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD},
         "Modbus slave 23 function 3 read register 0 count 2, CRC good"},
        {{0x17, 0x67, 0x00, 0x0C, 0x0C, 0x73, 0xB2, 0x12},
         "Modbus slave 23 function 103 write register 12 value 3187, CRC good"},
        {{0x17, 0x68, 0x00, 0x64, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78, 0x46, 0xC9},
         "Modbus slave 23 function 104 write register 100 count 2, CRC good"},
        {{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFE},
         "Modbus slave 23 function 3 read register 0 count 2, CRC BAD"},
        {{0x10, 0x02, 0x00, 0x02, 0xFE, 0x10, 0x03}, "bootloader command 0 count 2, 0 data bytes, checksum good"},
        {{0x10, 0x02, 0x08, 0x04, 0xF4, 0x10, 0x03}, "bootloader command 8 count 4, 0 data bytes, checksum good"},
        {{0x10, 0x02, 0x03, 0x08, 0x00, 0x10, 0x10, 0x00, 0xE5, 0x10, 0x03},
         "bootloader command 3 count 8, 3 data bytes, checksum good"},
        {{0x10, 0x02, 0x05, 0x01, 0xFF, 0x03, 0x00, 0x00, 0xF8, 0x10, 0x03},
         "bootloader command 5 count 1, 4 data bytes, checksum good"},
        {{0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03}, "bootloader command 0 count 0, 0 data bytes, checksum good"},
    };
    for (const auto& c : cases) EXPECT_EQ(trace::Decode_Sent(c.frame), c.reading);
}

// Decode_Received is given a block as read and the slave 0x17 (23) the updater asked. Bytes before
// or after a frame are read as noise. A reply whose function has its top bit set, 0xE7, reads as
// function 103 with an exception.
TEST(Line_Trace, RepliesNoiseAndPieces)
{
    const struct {
        Bytes block;
        const char* reading;
    } cases[] = {
        {{0x17, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7, 0xD9, 0xE0}, "Modbus slave 23 function 3 reply 4 bytes, CRC good"},
        {{0x17, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7, 0xD9, 0xE1}, "Modbus slave 23 function 3 reply 4 bytes, CRC BAD"},
        {{0x17, 0xE7, 0x02, 0x0B, 0xF5}, "Modbus slave 23 function 103 exception 2, CRC good"},
        {{0x17, 0x68, 0x00, 0x64, 0x00, 0x02, 0xA2, 0xEB},
         "Modbus slave 23 function 104 echo register 100, 2, CRC good"},
        {{0x00, 0xFF, 0x55, 0xAA, 0x17, 0x67, 0x00, 0x0C, 0x0C, 0x73, 0xB2, 0x12},
         "noise 4 bytes; Modbus slave 23 function 103 echo register 12, 3187, CRC good"},
        {{0x17, 0x03, 0x04, 0x17}, "start of a Modbus reply from slave 23, 4 of 9 bytes"},
        {{0x10, 0x02, 0x00, 0x02, 0x17, 0xD4, 0x13, 0x10, 0x03},
         "bootloader command 0 count 2, 2 data bytes, checksum good"},
        {{0x10, 0x02, 0x00, 0x02, 0x17, 0xD4, 0x14, 0x10, 0x03},
         "bootloader command 0 count 2, 2 data bytes, checksum BAD"},
        {{0x55, 0x10, 0x02, 0x08, 0x04, 0x17, 0xD4, 0x00, 0x69, 0xA0, 0x10, 0x03, 0xAA},
         "noise 1 byte; bootloader command 8 count 4, 4 data bytes, checksum good; noise 1 byte"},
        {{0x10, 0x02, 0x10, 0x03}, "bootloader frame of 0 bytes, no header and checksum"},
        {{0x10, 0x02, 0x03, 0x08}, "start of a bootloader frame, 4 bytes so far"},
        {{0x00, 0xFF}, "noise 2 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(trace::Decode_Received(c.block, 0x17), c.reading);
}

// The time is given in microseconds and shown in seconds, 12345678 becoming 12.345678. The flag
// true gives TX, each byte is shown in hex, and the reading follows a bar.
TEST(Line_Trace, TheLineHoldsTimeDirectionAndBytes)
{
    EXPECT_EQ(trace::Trace_Line(std::chrono::microseconds(12'345'678), true, Bytes{0x17, 0x03}, "x"),
              " 12.345678 TX 17 03  | x");
}

}  // namespace
