#pragma once
// How a full-speed FTDI chip hands received bytes to the host: in USB packets
// of up to 62 data bytes. A packet goes when 62 bytes have gathered or when
// the chip's latency timer runs out, and the timer restarts at every
// hand-over, empty ones included (an idle chip sends a status-only packet
// each time it runs out). So a short reply reaches the host between 0 and one
// latency after its last byte, and a long one in 62-byte pieces.
//
// Pure: the caller gives the times; the virtual adapter drives it with the
// steady clock and tests with times of their own.

#include <chrono>
#include <cstddef>
#include <vector>

namespace sim {

class FtdiDelivery {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::duration<double, std::milli>;
    static constexpr std::size_t kPacketData = 62;

    struct Packet {
        Clock::time_point at;  // when the host has the bytes
        std::size_t count;     // data bytes in it (never 0: empty packets are not listed)
    };

    // The chip's timer starts counting at `poweredAt`.
    explicit FtdiDelivery(Clock::time_point poweredAt) : lastHandOver_(poweredAt) {}

    // The packets that carry `count` bytes whose first starts on the wire at
    // `start`, each taking `byteTime` (0: all there at `start`), with the
    // timer at `latency`. Bytes must come in order of time: a later call
    // starts no earlier than the last byte of the one before.
    std::vector<Packet> Deliver(Clock::time_point start, std::size_t count, Duration byteTime, Duration latency);

    // The hand-over the chip made last (empty ones included, up to the last
    // packet delivered).
    Clock::time_point LastHandOver() const { return lastHandOver_; }

private:
    Clock::time_point lastHandOver_;
};

}  // namespace sim
