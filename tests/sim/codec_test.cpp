// The unit's own framing, checked against the frames and checksums that the
// system's documentation gives as examples.

#include "sim/bootloader_frame.h"
#include "sim/crc16.h"
#include "sim/request_splitter.h"
#include "tests/sim/pty_peer.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using simtest::Bytes;

TEST(SimCodec, Crc16MatchesKnownValues)
{
    const std::string_view text = "123456789";
    // 0x4B37 is the well-known CRC-16/MODBUS check value over "123456789".
    EXPECT_EQ(sim::Crc16Modbus(Bytes(text.begin(), text.end())), 0x4B37);
    EXPECT_EQ(sim::Crc16Modbus(Bytes{0x17, 0x03, 0x00, 0x00, 0x00, 0x02}), 0xFDC6);
    // With no input, the initial value 0xFFFF comes back unchanged.
    EXPECT_EQ(sim::Crc16Modbus(Bytes{}), 0xFFFF);
    // The CRC travels low byte first, so 0xFDC6 is sent as C6 FD and the reversed order fails; a
    // two-byte input fails as well.
    EXPECT_TRUE(sim::CrcMatches(Bytes{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD}));
    EXPECT_FALSE(sim::CrcMatches(Bytes{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xFD, 0xC6}));
    EXPECT_FALSE(sim::CrcMatches(Bytes{0x17, 0x03}));
}

TEST(SimCodec, BootFramesAreBuiltAsDocumented)
{
    struct Case {
        Bytes payload;
        Bytes frame;
    };
    // Each frame is DLE STX (10 02), the payload, one checksum byte, then DLE ETX (10 03). The
    // checksum makes the payload sum zero modulo 256: 00 02 sums to 2, giving 0xFE, and 05 01 FF
    // 03 00 00 sums to 0x108, giving 0xF8. A 0x10 inside the payload is sent twice, but it counts
    // once in the sum: 03 08 00 10 00 sums to 0x1B, giving 0xE5.
    const Case cases[] = {
        {{0x00, 0x02}, {0x10, 0x02, 0x00, 0x02, 0xFE, 0x10, 0x03}},
        {{0x08, 0x04}, {0x10, 0x02, 0x08, 0x04, 0xF4, 0x10, 0x03}},
        {{0x00, 0x00}, {0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03}},
        {{0x05, 0x01, 0xFF, 0x03, 0x00, 0x00}, {0x10, 0x02, 0x05, 0x01, 0xFF, 0x03, 0x00, 0x00, 0xF8, 0x10, 0x03}},
        {{0x03, 0x08, 0x00, 0x08, 0x00}, {0x10, 0x02, 0x03, 0x08, 0x00, 0x08, 0x00, 0xED, 0x10, 0x03}},
        {{0x03, 0x08, 0x00, 0x10, 0x00},
         {0x10, 0x02, 0x03, 0x08, 0x00, 0x10, 0x10, 0x00, 0xE5, 0x10, 0x03}},
        {{0x00, 0x02, 0x17, 0xD4}, {0x10, 0x02, 0x00, 0x02, 0x17, 0xD4, 0x13, 0x10, 0x03}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::BuildBootFrame(c.payload), c.frame);
        // Scanning the built frame must round-trip, with the length counting every wire byte,
        // escapes included.
        const auto scan = sim::ScanBootFrame(c.frame);
        ASSERT_EQ(scan.state, sim::BootScan::Complete);
        EXPECT_EQ(scan.length, c.frame.size());
        EXPECT_EQ(scan.payload, c.payload);
    }
}

TEST(SimCodec, BootScanTellsIncompleteFromInvalid)
{
    struct Case {
        const char* what;
        Bytes bytes;
        sim::BootScan state;
    };
    // Incomplete means more bytes could still finish a valid frame. Invalid means none can: a bad
    // checksum, a 0x10 followed by something other than 0x10 or 0x03, a frame too short to hold a
    // checksum, a start that is not 10 02, or a second STX inside the frame.
    const Case cases[] = {
        {"only DLE", {0x10}, sim::BootScan::Incomplete},
        {"no ETX yet", {0x10, 0x02, 0x00, 0x02, 0xFE}, sim::BootScan::Incomplete},
        {"escape cut in half", {0x10, 0x02, 0x03, 0x08, 0x00, 0x10}, sim::BootScan::Incomplete},
        {"bad checksum", {0x10, 0x02, 0x00, 0x02, 0xFF, 0x10, 0x03}, sim::BootScan::Invalid},
        {"stray escape", {0x10, 0x02, 0x00, 0x10, 0x05, 0x10, 0x03}, sim::BootScan::Invalid},
        {"too short", {0x10, 0x02, 0x00, 0x10, 0x03}, sim::BootScan::Invalid},
        {"not a frame", {0x17, 0x03}, sim::BootScan::Invalid},
        {"STX inside", {0x10, 0x02, 0x00, 0x10, 0x02}, sim::BootScan::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::ScanBootFrame(c.bytes).state, c.state) << c.what;

    // A frame longer than any request the bootloader takes is no frame.
    Bytes endless{0x10, 0x02};
    // Filling with 0x55 means no DLE ETX ever appears, so only the length limit can end the scan.
    endless.resize(sim::kMaxBootFrame + 10, 0x55);
    EXPECT_EQ(sim::ScanBootFrame(endless).state, sim::BootScan::Invalid);
}

TEST(SimCodec, SplitterFindsRequestsInNoiseAndPieces)
{
    // A read from slave 0x17 with function 3 of registers 0 and 1, with its CRC C6 FD from the
    // test above.
    const Bytes modbus{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD};
    const Bytes boot{0x10, 0x02, 0x03, 0x08, 0x00, 0x10, 0x10, 0x00, 0xE5, 0x10, 0x03};
    sim::RequestSplitter s;

    // Noise, then a Modbus request split in two, then a bootloader frame.
    s.Feed(Bytes{0x00, 0xFF, 0x55});
    s.Feed(Bytes(modbus.begin(), modbus.begin() + 3));
    // Only three bytes of the request are buffered after the skipped noise, so no request can be
    // returned yet.
    EXPECT_FALSE(s.Next(false));
    s.Feed(Bytes(modbus.begin() + 3, modbus.end()));
    s.Feed(boot);
    auto first = s.Next(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->protocol, sim::Request::Protocol::Modbus);
    EXPECT_EQ(first->wire, modbus);
    auto second = s.Next(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->protocol, sim::Request::Protocol::Bootloader);
    EXPECT_EQ(second->payload, (Bytes{0x03, 0x08, 0x00, 0x10, 0x00}));
    EXPECT_EQ(s.noiseBytes(), 3u);
    EXPECT_EQ(s.badFrames(), 1u);

    // A request whose rest never comes is given up once the line is quiet.
    s.Feed(Bytes(modbus.begin(), modbus.begin() + 5));
    EXPECT_FALSE(s.Next(false));
    EXPECT_TRUE(s.HasPending());
    // Passing true tells the splitter that the line has gone quiet, so the five stranded bytes are
    // dropped and counted as one more bad frame.
    EXPECT_FALSE(s.Next(true));
    EXPECT_FALSE(s.HasPending());
    EXPECT_EQ(s.badFrames(), 2u);

    // A Modbus request with a wrong CRC is noise, not a request.
    Bytes bad = modbus;
    // Flipping the lowest bit of the last CRC byte is enough to break the match.
    bad.back() ^= 1;
    s.Feed(bad);
    EXPECT_FALSE(s.Next(true));
    EXPECT_EQ(s.badFrames(), 3u);
}

}  // namespace
