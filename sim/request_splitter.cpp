#include "sim/request_splitter.h"

#include "sim/bootloader_frame.h"
#include "sim/crc16.h"

namespace sim {
namespace {

enum class Scan { Complete, Incomplete, Invalid };

// Length of a Modbus request from its function code: fixed for reads and
// single writes, from the byte count for multiple writes. Unknown function
// codes have no known length and frame nothing.
Scan ScanModbus(std::span<const std::uint8_t> b, std::size_t& length)
{
    if (b.size() < 2) return Scan::Incomplete;
    switch (b[1]) {
    case kFnReadHolding:
    case kFnWriteSingle:
    case kFnControl:
        length = 8;
        break;
    case kFnWriteMultiple:
    case kFnMailbox:
        if (b.size() < 7) return Scan::Incomplete;
        length = 9u + b[6];
        break;
    default:
        return Scan::Invalid;
    }
    if (b.size() < length) return Scan::Incomplete;
    return CrcMatches(b.first(length)) ? Scan::Complete : Scan::Invalid;
}

}  // namespace

void RequestSplitter::Feed(std::span<const std::uint8_t> bytes)
{
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void RequestSplitter::DropNoise(std::size_t count)
{
    if (!inNoise_) ++badFrames_;
    inNoise_ = true;
    noiseBytes_ += count;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::optional<Request> RequestSplitter::Next(bool gapExpired)
{
    while (!buffer_.empty()) {
        const std::span<const std::uint8_t> b{buffer_};
        std::size_t mbLength = 0;
        const Scan mb = ScanModbus(b, mbLength);
        const BootScanResult boot = ScanBootFrame(b);

        Request req;
        std::size_t used = 0;
        if (mb == Scan::Complete) {
            req.protocol = Request::Protocol::Modbus;
            used = mbLength;
            req.payload.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(used - 2));
        } else if (boot.state == BootScan::Complete) {
            req.protocol = Request::Protocol::Bootloader;
            used = boot.length;
            req.payload = boot.payload;
        }
        if (used != 0) {
            req.wire.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(used));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
            inNoise_ = false;
            return req;
        }
        if (mb == Scan::Incomplete || boot.state == BootScan::Incomplete) {
            if (!gapExpired) return std::nullopt;
            // The rest never came: this byte began nothing after all. A
            // complete request may still follow it in the stale burst.
        }
        // Nothing can start at this byte; slide past it and try the next.
        DropNoise(1);
    }
    inNoise_ = false;
    return std::nullopt;
}

}  // namespace sim
