#pragma once
// The CPU-1 bootloader's frames: DLE STX, command, count, data, checksum,
// DLE ETX, with every 0x10 between the delimiters sent twice.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

inline constexpr std::uint8_t kDle = 0x10;  // escape byte; doubled inside a frame
inline constexpr std::uint8_t kStx = 0x02;  // DLE STX opens a frame
inline constexpr std::uint8_t kEtx = 0x03;  // DLE ETX closes it

// The largest frame the bootloader takes: a block write (command, count,
// 3 address bytes, 128 data bytes, checksum) with every byte doubled.
inline constexpr std::size_t kMaxBootFrame = 4 + 2 * (3 + 131);

// Two's complement of the 8-bit sum of `payload`, so that payload plus
// checksum sum to 0 modulo 256.
std::uint8_t BootChecksum(std::span<const std::uint8_t> payload);

// The wire frame for `payload` (command, count, data): checksum appended,
// 0x10 doubled, delimiters around.
std::vector<std::uint8_t> BuildBootFrame(std::span<const std::uint8_t> payload);

// How the start of a byte stream reads as a bootloader frame.
enum class BootScan {
    Complete,    // a whole frame: `length` wire bytes, `payload` unstuffed
    Incomplete,  // a frame has begun but its DLE ETX has not arrived
    Invalid,     // no frame starts here, or its stuffing or checksum is wrong
};

struct BootScanResult {
    BootScan state = BootScan::Invalid;
    std::size_t length = 0;             // wire bytes of a complete frame
    std::vector<std::uint8_t> payload;  // command, count, data; checksum removed
};

// Reads a frame from the start of `bytes`. A frame ends at the first
// unstuffed DLE ETX; a lone DLE before anything else, a frame longer than
// kMaxBootFrame or a checksum that does not bring the sum to 0 is Invalid.
BootScanResult ScanBootFrame(std::span<const std::uint8_t> bytes);

}  // namespace sim
