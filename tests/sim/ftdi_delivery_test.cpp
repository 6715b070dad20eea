// The virtual adapter's delivery of received bytes, on a clock of the test's
// own: when each USB packet reaches the host and how many bytes it holds.
#include "sim/ftdi_delivery.h"

#include <gtest/gtest.h>

namespace {

using sim::FtdiDelivery;
using Ms = FtdiDelivery::Duration;

const FtdiDelivery::Clock::time_point t0{};
const Ms kByteAt115200{10.0 * 1000.0 / 115200.0};  // 0.0868 ms: start, 8 data bits, stop

double MsAfterT0(FtdiDelivery::Clock::time_point t)
{
    return std::chrono::duration_cast<Ms>(t - t0).count();
}

TEST(FtdiDelivery, AShortReplyWaitsForTheFirstRunOutAfterItsLastByte)
{
    FtdiDelivery chip(t0);
    // A 9-byte reply starting 20 ms after power-up: its last byte is in at
    // 20.78 ms; the idle chip's timer ran out at 16 and runs out again at 32.
    const auto packets = chip.Deliver(t0 + std::chrono::milliseconds(20), 9, kByteAt115200, Ms(16));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].count, 9u);
    EXPECT_NEAR(MsAfterT0(packets[0].at), 32.0, 1e-6);

    // At 1 ms the same reply is handed over within a millisecond of its end.
    FtdiDelivery fast(t0);
    const auto quick = fast.Deliver(t0 + std::chrono::milliseconds(20), 9, kByteAt115200, Ms(1));
    ASSERT_EQ(quick.size(), 1u);
    EXPECT_NEAR(MsAfterT0(quick[0].at), 21.0, 1e-6);
}

TEST(FtdiDelivery, ALongReplyGoesIn62BytePackets)
{
    FtdiDelivery chip(t0);
    // Begun just after the hand-over at 16 ms: 62 bytes are in at 5.38 ms
    // and go at once, the next 62 at 10.76 ms, the last 6 at the run-out
    // 16 ms after that hand-over.
    const auto start = t0 + std::chrono::microseconds(16'010);
    const auto packets = chip.Deliver(start, 130, kByteAt115200, Ms(16));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].count, 62u);
    EXPECT_EQ(packets[1].count, 62u);
    EXPECT_EQ(packets[2].count, 6u);
    EXPECT_NEAR(MsAfterT0(packets[0].at), 16.010 + 62 * kByteAt115200.count(), 1e-3);
    EXPECT_NEAR(MsAfterT0(packets[1].at), 16.010 + 124 * kByteAt115200.count(), 1e-3);
    EXPECT_NEAR(MsAfterT0(packets[2].at), MsAfterT0(packets[1].at) + 16.0, 1e-3);
}

TEST(FtdiDelivery, BytesWithoutWireTimeFollowTheTimerAlone)
{
    FtdiDelivery chip(t0);
    const auto packets = chip.Deliver(t0 + std::chrono::milliseconds(5), 100, Ms(0), Ms(16));
    ASSERT_EQ(packets.size(), 2u);
    // All 100 are in at once: 62 go at once, 38 at the next run-out.
    EXPECT_NEAR(MsAfterT0(packets[0].at), 5.0, 1e-6);
    EXPECT_EQ(packets[0].count, 62u);
    EXPECT_NEAR(MsAfterT0(packets[1].at), 21.0, 1e-6);
    EXPECT_EQ(packets[1].count, 38u);
    EXPECT_EQ(chip.LastHandOver(), packets[1].at);
}

}  // namespace
