// The unit's behaviour without a line: whatever well-framed request arrives,
// in any state, the unit answers or keeps silent and never reads out of
// bounds (the sanitizers watch this test).

#include "sim/unit_model.h"
#include "tests/sim/pty_peer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using simtest::Bytes;

// Builds one Modbus request with its CRC appended. The slave byte is 23 when rng() % 8 is nonzero,
// so seven times in eight, and any byte otherwise. The function is one of the five listed.
Bytes RandomModbus(std::mt19937& rng)
{
    static const std::uint8_t kFunctions[] = {3, 6, 16, 103, 104};
    auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    Bytes b{rng() % 8 ? std::uint8_t{23} : byte(), kFunctions[rng() % 5]};
    // Registers near the unit's own, so that real handlers are reached.
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(rng() % 40));
    if (b[1] == 16 || b[1] == 104) {
        // The register count is 10 or 16 three times in four, otherwise 0 to 39, so a 2 * count of
        // at most 78 still fits the byte below.
        const std::uint8_t count = rng() % 4 ? (rng() % 2 ? 10 : 16) : byte() % 40;
        b.push_back(0);
        b.push_back(count);
        // One time in four the byte count is random, so it may disagree with the register count or
        // with what actually follows.
        const std::uint8_t bytes = rng() % 4 ? static_cast<std::uint8_t>(2 * count) : byte();
        b.push_back(bytes);
        // Odd-indexed data bytes are always random, while even-indexed ones are zero half the
        // time.
        for (unsigned i = 0; i < bytes; ++i) b.push_back(i % 2 || rng() % 2 ? byte() : 0);
        // Half the time the last register becomes 92 or 166, the markers that CommandBlock and
        // DataBlock place in their last word.
        if (bytes >= 2 && rng() % 2) {
            b[b.size() - 2] = 0;
            b[b.size() - 1] = rng() % 2 ? 92 : 166;
        }
    } else {
        // The value's high byte is zero half the time, then comes a random low byte.
        b.push_back(byte() % 2 ? byte() : 0);
        b.push_back(byte());
    }
    return simtest::WithCrc(std::move(b));
}

// The payload starts with two bytes of 0 to 9. Two times in three, up to 7 random bytes follow;
// otherwise 131 follow, making 2 + 131 = 133, the length of a ProgramCpu1 write (2 + 3 address +
// 128 data).
Bytes RandomBoot(std::mt19937& rng)
{
    Bytes payload{static_cast<std::uint8_t>(rng() % 10), static_cast<std::uint8_t>(rng() % 10)};
    const std::size_t n = rng() % 3 ? rng() % 8 : 131;
    for (std::size_t i = 0; i < n; ++i) payload.push_back(static_cast<std::uint8_t>(rng()));
    return sim::BuildBootFrame(payload);
}

TEST(SimModel, AnyRequestInAnyStateIsAnsweredOrIgnoredSafely)
{
    // A fixed seed makes every run send the same sequence, so a failure reproduces.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        sim::UnitOptions o;
        o.cpu1.startInBootMode = round % 2;
        o.cpu2.startInBootMode = round % 3 == 0;
        o.hmi.present = round % 5 != 0;
        o.cpu1.version = round % 4 ? 215 : 230;
        o.statusPolls = round % 3;
        sim::UnitModel model(o);
        sim::RequestSplitter splitter;
        for (int i = 0; i < 300; ++i) {
            // A value of 0 (one in four) gives a boot frame, 1 and 2 give clean Modbus, and 3
            // gives Modbus with one byte flipped.
            const int what = static_cast<int>(rng() % 4);
            Bytes bytes = what == 0 ? RandomBoot(rng) : RandomModbus(rng);
            if (what == 3) bytes[rng() % bytes.size()] ^= 0x5A;  // noise on the line
            splitter.Feed(bytes);
            while (const auto req = splitter.Next(true)) {
                model.Classify(*req);
                const auto outcome = model.Handle(*req);
                // Only Modbus replies carry a CRC to check here.
                if (outcome.reply && req->protocol == sim::Request::Protocol::Modbus) {
                    EXPECT_TRUE(sim::CrcMatches(*outcome.reply));
                }
            }
        }
        sim::UnitReport report;
        model.FillReport(report);
        // Each round of 300 random requests is expected to leave at least one recorded violation.
        EXPECT_FALSE(report.violations.empty());
    }
}

}  // namespace
