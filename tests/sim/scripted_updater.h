#pragma once
// Just enough of an updater, in raw frames, to take the unit through its
// exchanges: each call sends one request and checks the shape of the reply.

#include "tests/sim/pty_peer.h"

#include <optional>

namespace simtest {

class ScriptedUpdater {
public:
    // `wait`: how long a reply may take before the request counts as unanswered.
    explicit ScriptedUpdater(PtyPeer& peer, std::chrono::milliseconds wait = std::chrono::milliseconds(2000))
        : peer_(peer), wait_(wait)
    {
    }

    // Holding registers, or nullopt when no well-formed normal reply came.
    std::optional<std::vector<std::uint16_t>> Read(std::uint16_t start, std::uint16_t count)
    {
        peer_.Send(ReadRegs(start, count));
        const Bytes r = peer_.Receive(5u + 2u * count, wait_);
        if (r.size() != 5u + 2u * count || r[1] != 3 || !sim::CrcMatches(r)) return std::nullopt;
        std::vector<std::uint16_t> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>(r[3 + 2 * i] << 8 | r[4 + 2 * i]);
        return v;
    }

    // A write of function 103 or 104: true on the eight-byte echo.
    bool Write(const Bytes& request)
    {
        peer_.Send(request);
        const Bytes r = peer_.Receive(8, wait_);
        return r.size() == 8 && std::equal(r.begin(), r.begin() + 6, request.begin()) && sim::CrcMatches(r);
    }

    // One bootloader transaction: the reply's data bytes, or nullopt.
    std::optional<Bytes> Boot(const Bytes& payload)
    {
        peer_.Send(simtest::Boot(payload));
        const auto scan = sim::ScanBootFrame(peer_.ReceiveBootFrame(wait_));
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
    PtyPeer& peer_;
    std::chrono::milliseconds wait_;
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
