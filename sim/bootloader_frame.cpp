/*
 * Builds and reads the bootloader's wire frames. BuildBootFrame appends the checksum, doubles each
 * 0x10 and adds the delimiters; ScanBootFrame reverses this while checking the frame's length and
 * checksum, so a frame built here scans back to the same payload.
 */
#include "sim/bootloader_frame.h"

namespace sim {

std::uint8_t BootChecksum(std::span<const std::uint8_t> payload)
{
    unsigned sum = 0;
    for (const std::uint8_t b : payload) sum += b;
    // Example: payload 01 02 sums to 3, so the checksum is 0xFD, and 3 + 0xFD = 0x100, which is 0
    // modulo 256.
    return static_cast<std::uint8_t>((0x100u - (sum & 0xFFu)) & 0xFFu);
}

std::vector<std::uint8_t> BuildBootFrame(std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> frame{kDle, kStx};
    auto put = [&frame](std::uint8_t b) {
        frame.push_back(b);
        // The checksum goes through here too, so a checksum of 0x10 is also sent twice.
        if (b == kDle) frame.push_back(kDle);
    };
    for (const std::uint8_t b : payload) put(b);
    put(BootChecksum(payload));
    frame.push_back(kDle);
    frame.push_back(kEtx);
    return frame;
}

BootScanResult ScanBootFrame(std::span<const std::uint8_t> bytes)
{
    BootScanResult r;
    if (bytes.empty()) return r;
    if (bytes[0] != kDle) return r;
    if (bytes.size() < 2) {
        r.state = BootScan::Incomplete;
        return r;
    }
    if (bytes[1] != kStx) return r;

    std::vector<std::uint8_t> body;
    for (std::size_t i = 2; i < bytes.size(); ++i) {
        // `i` counts wire bytes, so a frame with no DLE ETX by kMaxBootFrame is Invalid.
        if (i >= kMaxBootFrame) return r;
        if (bytes[i] != kDle) {
            body.push_back(bytes[i]);
            continue;
        }
        // Leaving the loop here gives Incomplete, unless the bytes already reach the limit.
        if (i + 1 >= bytes.size()) break;  // the escape's second byte is still on its way
        const std::uint8_t next = bytes[++i];
        if (next == kDle) {
            body.push_back(kDle);
        } else if (next == kEtx) {
            // Command, count and checksum at least; the sum of all must be 0.
            unsigned sum = 0;
            for (const std::uint8_t b : body) sum += b;
            if (body.size() < 3 || (sum & 0xFFu) != 0) return r;
            // Removes only the checksum; the command and count stay in the payload.
            body.pop_back();
            r.state = BootScan::Complete;
            r.length = i + 1;
            r.payload = std::move(body);
            return r;
        } else {
            return r;  // DLE STX inside a frame or a stray escape
        }
    }
    // A stream that has reached the limit without a closing delimiter is Invalid, so the caller
    // does not wait for it forever.
    if (bytes.size() >= kMaxBootFrame) return r;
    r.state = BootScan::Incomplete;
    return r;
}

}  // namespace sim
