#pragma once
// The updater's end of the line in the unit's tests: opens the unit's
// pseudo-terminal like a serial port and trades raw bytes with it.

#include "sim/bootloader_frame.h"
#include "sim/crc16.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class PtyPeer {
public:
    explicit PtyPeer(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B115200);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~PtyPeer() { ::close(fd_); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    int fd() const { return fd_; }

    void Send(const Bytes& bytes)
    {
        if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write");
    }

    // Whatever arrives until `want` bytes are in or `limit` has passed.
    Bytes Receive(std::size_t want, std::chrono::milliseconds limit = 3000ms)
    {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[512];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // A bootloader reply: everything up to its closing DLE ETX.
    Bytes ReceiveBootFrame(std::chrono::milliseconds limit = 3000ms)
    {
        Bytes got;
        while (sim::ScanBootFrame(got).state != sim::BootScan::Complete) {
            const Bytes more = Receive(1, limit);
            if (more.empty()) break;
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }

    // True when nothing at all arrives within `quiet`.
    bool Silent(std::chrono::milliseconds quiet = 250ms) { return Receive(1, quiet).empty(); }

private:
    int fd_;
};

// Request builders, as the updater lays its frames out.
inline Bytes WithCrc(Bytes b)
{
    sim::AppendCrc(b);
    return b;
}

inline Bytes ReadRegs(std::uint16_t start, std::uint16_t count, std::uint8_t slave = 23)
{
    return WithCrc({slave, 3, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                    static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

inline Bytes WriteSingle(std::uint8_t fn, std::uint16_t reg, std::uint16_t value)
{
    return WithCrc({23, fn, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

inline Bytes Control(std::uint16_t value) { return WriteSingle(103, 12, value); }

inline Bytes WriteMulti(std::uint8_t fn, std::uint16_t start, const std::vector<std::uint16_t>& values)
{
    Bytes b{23, fn, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(values.size() >> 8), static_cast<std::uint8_t>(values.size()),
            static_cast<std::uint8_t>(2 * values.size())};
    for (const auto v : values) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return WithCrc(std::move(b));
}

// A mailbox command block of `size` registers: two zeros, the code, the
// parameters, zeros, the command marker.
inline std::vector<std::uint16_t> CommandBlock(std::size_t size, std::uint16_t code,
                                               std::vector<std::uint16_t> params)
{
    std::vector<std::uint16_t> v(size, 0);
    v[2] = code;
    for (std::size_t i = 0; i < params.size(); ++i) v[3 + i] = params[i];
    v.back() = 92;
    return v;
}

// A data block: the chunk's offset, its bytes two per register (lower
// address in the high byte), the data marker.
inline std::vector<std::uint16_t> DataBlock(std::size_t size, std::uint16_t offset, const std::uint8_t* bytes)
{
    std::vector<std::uint16_t> v(size, 0);
    v[2] = offset;
    for (std::size_t i = 0; i + 4 < size; ++i)
        v[3 + i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    v.back() = 166;
    return v;
}

inline Bytes Boot(Bytes payload) { return sim::BuildBootFrame(payload); }

inline Bytes Address3(std::uint32_t a)
{
    return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8), 0};
}

}  // namespace simtest
