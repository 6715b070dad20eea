#pragma once
// The Modbus RTU checksum, as the unit computes it over its frames and over
// a secondary processor's received image.

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final
// XOR. Returns the arithmetic CRC (0x4B37 for the text "123456789"); on the
// wire a Modbus frame carries its low byte first. An empty span gives 0xFFFF.
std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes);

// Appends the CRC of `frame` to it, low byte first, as a Modbus frame ends.
void AppendCrc(std::vector<std::uint8_t>& frame);

// True when the last two bytes of `frame` are the CRC of the bytes before them.
bool CrcMatches(std::span<const std::uint8_t> frame);

}  // namespace sim
