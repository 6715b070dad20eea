/*
 * Computes CRC-16/MODBUS one bit at a time without a table, and uses it to append or check the CRC
 * in a frame's last two bytes, low byte first.
 */
#include "sim/crc16.h"

namespace sim {

std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        // Each bit shifts the CRC right and XORs in the polynomial when the bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

void AppendCrc(std::vector<std::uint8_t>& frame)
{
    const std::uint16_t crc = Crc16Modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool CrcMatches(std::span<const std::uint8_t> frame)
{
    // A frame needs at least one byte besides its two CRC bytes.
    if (frame.size() < 3) return false;
    const std::uint16_t crc = Crc16Modbus(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

}  // namespace sim
