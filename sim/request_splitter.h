#pragma once
// Cuts the bytes the unit receives into requests. The line carries two
// protocols: Modbus RTU frames (the application) and DLE STX frames (the
// CPU-1 bootloader). Either may reach the unit whatever it runs, so both are
// recognised everywhere and the unit decides what to do with them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// Modbus function codes the unit's application serves, and those whose
// frame length it knows (the standard register functions it refuses).
inline constexpr std::uint8_t kFnReadHolding = 3;
inline constexpr std::uint8_t kFnWriteSingle = 6;
inline constexpr std::uint8_t kFnWriteMultiple = 16;
inline constexpr std::uint8_t kFnControl = 103;  // control register, laid out as function 6
inline constexpr std::uint8_t kFnMailbox = 104;  // mailboxes, laid out as function 16

struct Request {
    enum class Protocol { Modbus, Bootloader } protocol = Protocol::Modbus;
    std::vector<std::uint8_t> wire;     // the bytes as received
    std::vector<std::uint8_t> payload;  // Modbus: without the CRC; bootloader: unstuffed, no checksum
};

class RequestSplitter {
public:
    void Feed(std::span<const std::uint8_t> bytes);

    // The next complete request, if any. With `gapExpired` (the line has been
    // silent for a frame gap) a frame that is still incomplete is given up.
    std::optional<Request> Next(bool gapExpired);

    bool HasPending() const { return !buffer_.empty(); }
    unsigned badFrames() const { return badFrames_; }
    std::size_t noiseBytes() const { return noiseBytes_; }

private:
    void DropNoise(std::size_t count);

    std::vector<std::uint8_t> buffer_;
    bool inNoise_ = false;
    unsigned badFrames_ = 0;
    std::size_t noiseBytes_ = 0;
};

}  // namespace sim
