#include "sim/ftdi_delivery.h"

#include <algorithm>
#include <cmath>

namespace sim {

std::vector<FtdiDelivery::Packet> FtdiDelivery::Deliver(Clock::time_point start, std::size_t count,
                                                        Duration byteTime, Duration latency)
{
    std::vector<Packet> packets;
    const auto latencyD = std::chrono::duration_cast<Clock::duration>(std::max(latency, Duration(0.001)));
    // Byte i is whole in the chip once its last bit is in.
    const auto arrival = [&](std::size_t i) {
        return start + std::chrono::duration_cast<Clock::duration>(byteTime * static_cast<double>(i + 1));
    };
    std::size_t next = 0;
    while (next < count) {
        // The empty hand-overs of an idle chip keep the timer's phase: skip
        // the run-outs that pass before the next byte is in.
        const auto first = arrival(next);
        if (first > lastHandOver_ + latencyD) {
            const auto idle = (first - lastHandOver_) / latencyD;
            lastHandOver_ += latencyD * idle;
        }
        const auto runOut = lastHandOver_ + latencyD;
        const std::size_t fullAt = next + kPacketData - 1;
        if (fullAt < count && arrival(fullAt) <= runOut) {
            // 62 bytes gathered before the timer ran out: they go at once.
            lastHandOver_ = arrival(fullAt);
            packets.push_back({lastHandOver_, kPacketData});
            next += kPacketData;
            continue;
        }
        std::size_t in = next;
        while (in < count && in - next < kPacketData && arrival(in) <= runOut) ++in;
        lastHandOver_ = runOut;
        if (in > next) packets.push_back({runOut, in - next});
        next = in;
    }
    return packets;
}

}  // namespace sim
