#pragma once
// Just enough of an updater, in raw frames, to take the unit through its
// exchanges: each call sends one request and checks the shape of the reply.

#include "sim/virtual_unit.h"
#include "tests/sim/pty_peer.h"

#include <optional>

namespace simtest {

class ScriptedUpdater {
public:
    // With `unit` (the unit in this process), a request the unit leaves
    // unanswered ends its wait as soon as the unit has taken it in, and an
    // answer may take as long as a loaded machine needs. Without, the wait is
    // the updater's own time-out for the request.
    explicit ScriptedUpdater(PtyPeer& peer, const sim::VirtualUnit* unit = nullptr) : peer_(peer), unit_(unit) {}

    // Holding registers, or nullopt when no well-formed normal reply came.
    std::optional<std::vector<std::uint16_t>> Read(std::uint16_t start, std::uint16_t count)
    {
        const Bytes r = Exchange(ReadRegs(start, count), 5u + 2u * count, kModbusTicks);
        if (r.size() != 5u + 2u * count || r[1] != 3 || !sim::CrcMatches(r)) return std::nullopt;
        std::vector<std::uint16_t> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>(r[3 + 2 * i] << 8 | r[4 + 2 * i]);
        return v;
    }

    // A write of function 103 or 104: true on the eight-byte echo.
    bool Write(const Bytes& request)
    {
        const Bytes r = Exchange(request, 8, kLongTicks);
        return r.size() == 8 && std::equal(r.begin(), r.begin() + 6, request.begin()) && sim::CrcMatches(r);
    }

    // One bootloader transaction: the reply's data bytes, or nullopt.
    std::optional<Bytes> Boot(const Bytes& payload)
    {
        const bool identity = payload[0] == 8 || (payload[0] == 0 && payload[1] == 2);
        const auto scan =
            sim::ScanBootFrame(Exchange(simtest::Boot(payload), 0, identity ? kIdentityTicks : kLongTicks));
        if (scan.state != sim::BootScan::Complete) return std::nullopt;
        return Bytes(scan.payload.begin() + 2, scan.payload.end());
    }

    // Erases CPU-1's range block by block and writes `image` into it.
    bool ProgramCpu1(const Bytes& image, std::uint32_t start, std::uint32_t end)
    {
        for (std::uint32_t a = start; a <= end; a += 512) {
            Bytes erase{3, 8};
            const Bytes addr = Address3(a);
            erase.insert(erase.end(), addr.begin(), addr.end());
            if (!Boot(erase)) return false;
        }
        for (std::uint32_t a = start; a <= end; a += 128) {
            Bytes write{2, 2};
            const Bytes addr = Address3(a);
            write.insert(write.end(), addr.begin(), addr.end());
            write.insert(write.end(), image.begin() + a, image.begin() + a + 128);
            if (!Boot(write)) return false;
        }
        return true;
    }

    // Mailbox status words, read until `want` is set in word 0 (or bit 14
    // reports data corrupt), sending `before` ahead of each read when given.
    std::optional<std::uint16_t> PollStatus(std::uint16_t mailbox, const Bytes* before = nullptr,
                                            int limit = 100)
    {
        for (int i = 0; i < limit; ++i) {
            if (before && !Write(*before)) return std::nullopt;
            const auto sw = Read(mailbox, 2);
            if (!sw) return std::nullopt;
            if ((*sw)[0] & 0xC000) return (*sw)[0];
        }
        return std::nullopt;
    }

    // A whole secondary programming: boot mode (unless already there), the
    // image in chunks, erase, programming. True when every step completed.
    bool ProgramSecondary(std::uint16_t mailbox, std::size_t size, std::uint16_t model, const Bytes& image,
                          std::uint32_t start, std::uint32_t end, bool inBootAlready)
    {
        if (!inBootAlready) {
            const Bytes enable = WriteMulti(104, mailbox, CommandBlock(size, 5316, {model}));
            if (PollStatus(mailbox, &enable) != 0x8000) return false;
        }
        const std::size_t chunk = 2 * (size - 4);
        for (std::uint32_t a = start; a + chunk - 1 <= end; a += static_cast<std::uint32_t>(chunk))
            if (!Write(WriteMulti(104, mailbox, DataBlock(size, static_cast<std::uint16_t>(a - start), &image[a]))))
                return false;
        const std::uint16_t crc = sim::Crc16Modbus(std::span<const std::uint8_t>(image).subspan(start, end + 1 - start));
        const std::uint16_t swapped = static_cast<std::uint16_t>(crc << 8 | crc >> 8);
        if (!Write(WriteMulti(104, mailbox, CommandBlock(size, 2934, {swapped, model})))) return false;
        if (PollStatus(mailbox) != 0x8000) return false;
        if (!Write(WriteMulti(104, mailbox, CommandBlock(size, 5072, {swapped, model})))) return false;
        return PollStatus(mailbox) == 0x8000;
    }

private:
    // The updater's time-outs in 100 ms ticks: register reads, the
    // bootloader's identity, and the longest of the writes and blocks.
    static constexpr int kModbusTicks = 15;
    static constexpr int kIdentityTicks = 10;
    static constexpr int kLongTicks = 30;

    // Sends `request` and returns its reply: `want` bytes, or with `want` 0
    // a bootloader frame up to its DLE ETX (or whatever came).
    Bytes Exchange(const Bytes& request, std::size_t want, int ticks)
    {
        const unsigned before = unit_ ? unit_->report().unanswered : 0;
        peer_.Send(request);
        auto complete = [want](const Bytes& got) {
            return want ? got.size() >= want : sim::ScanBootFrame(got).state == sim::BootScan::Complete;
        };
        // Only a bound that proves the wait ends when a unit is at hand.
        const auto limit = unit_ ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(100 * (ticks + 1));
        const auto end = std::chrono::steady_clock::now() + limit;
        Bytes got;
        while (!complete(got) && std::chrono::steady_clock::now() < end) {
            // Read before looking at the count: what the unit sent before it
            // counted the request as unanswered is on the line already.
            const bool withheld = unit_ && unit_->report().unanswered > before;
            const Bytes more = peer_.Receive(want ? want - got.size() : 1, std::chrono::milliseconds(withheld ? 1 : 10));
            got.insert(got.end(), more.begin(), more.end());
            if (withheld && more.empty()) break;
        }
        return got;
    }

    PtyPeer& peer_;
    const sim::VirtualUnit* unit_;
};

// A 64 KiB image of the given seed, with every byte value (0x10 included).
inline Bytes TestImage(unsigned seed)
{
    Bytes image(0x10000);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

}  // namespace simtest
