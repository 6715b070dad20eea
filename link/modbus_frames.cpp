/*
 * Builds Modbus RTU and TCP request frames and checks replies, as pure byte work on vectors and
 * spans. RTU frames pass through Rtu_Header and Append_CRC, so the CRC covers every byte before
 * it; TCP frames start with the seven-byte Mbap header and carry none. Multi-register writers
 * return an empty frame for a bad count, and reply readers check size, CRC or header before
 * copying any register.
 */
#include "link/modbus_frames.h"

#include <algorithm>

namespace {

// Big-endian: high byte first, as every Modbus address, count and value goes on the wire.
void Put16(std::vector<std::uint8_t>& f, std::uint16_t v)
{
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// CRC over every byte so far (last index size - 1); the swapped result written high byte first
// puts the CRC's low byte first, as RTU wants.
void Append_CRC(std::vector<std::uint8_t>& f)
{
    Put16(f, MB_Calc_CRC(f, 0, static_cast<std::uint16_t>(f.size() - 1)));
}

// Slave, function and two 16-bit fields: the six bytes shared by single writes, reads and the
// start of multi writes; the reserve also covers the two CRC bytes.
std::vector<std::uint8_t> Rtu_Header(std::uint8_t slave, std::uint8_t function, std::uint16_t a, std::uint16_t b)
{
    std::vector<std::uint8_t> f;
    f.reserve(8);
    f.push_back(slave);
    f.push_back(function);
    Put16(f, a);
    Put16(f, b);
    return f;
}

// Seven bytes: transaction, protocol identifier, length (bytes after the length field) and unit
// identifier; the function code follows.
std::vector<std::uint8_t> Mbap(std::uint16_t transaction, std::uint16_t length, std::uint8_t slave)
{
    std::vector<std::uint8_t> f;
    Put16(f, transaction);
    Put16(f, 0);  // protocol identifier: Modbus
    Put16(f, length);
    f.push_back(slave);
    return f;
}

}  // namespace

std::uint16_t MB_Calc_CRC(std::span<const std::uint8_t> data, std::uint16_t first, std::uint16_t last)
{
    // A start beyond the data or an inverted range returns the initial value unchanged.
    if (last < first || first >= data.size()) return 0xFFFF;
    const std::size_t end = std::min<std::size_t>(last, data.size() - 1);
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = first; i <= end; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return static_cast<std::uint16_t>((crc << 8) | (crc >> 8));
}

std::vector<std::uint8_t> MB_Write_Single_Frame(std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                                                std::uint16_t value)
{
    auto f = Rtu_Header(slave, function, reg, value);
    Append_CRC(f);
    return f;
}

std::vector<std::uint8_t> MB_Write_Multi_Frame(std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                                               std::uint16_t count, std::span<const std::uint16_t> values)
{
    if (count == 0 || count > MB_Max_Write_Regs || count > values.size()) return {};
    auto f = Rtu_Header(slave, function, first, count);
    // Byte count: e.g. 3 registers give 6 data bytes.
    f.push_back(static_cast<std::uint8_t>(2 * count));
    for (std::uint16_t i = 0; i < count; ++i) Put16(f, values[i]);
    Append_CRC(f);
    return f;
}

std::vector<std::uint8_t> MB_Read_Frame(std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                                        std::uint16_t count)
{
    auto f = Rtu_Header(slave, function, first, count);
    Append_CRC(f);
    return f;
}

bool MB_Take_Read_Reply(std::span<const std::uint8_t> reply, std::uint16_t requested, std::span<std::uint16_t> values)
{
    const std::size_t m = reply.size();
    // Fewer bytes than the frame needs (a ring that overflowed, a cut copy)
    // is no reply: no CRC over a negative range, no word from beyond.
    if (m < 2u * requested + 5u || m < 5) return false;
    // CRC over everything but the last two bytes, which hold it low byte first; Get16 reads them
    // back in the same swapped order.
    const std::uint16_t crc = MB_Calc_CRC(reply, 0, static_cast<std::uint16_t>(m - 3));
    if (crc != Get16(reply, m - 2)) return false;
    // At least one register even when the byte count field is 0 or 1.
    const std::size_t claimed = std::max<std::size_t>(1, reply[2] / 2);
    const std::size_t present = (m - 5) / 2;  // data words between byte count and CRC
    const std::size_t k = std::min({claimed, values.size(), std::max<std::size_t>(present, 1)});
    // The 4 + 2i < m test keeps both bytes of word i inside the reply.
    for (std::size_t i = 0; i < k && 4 + 2 * i < m; ++i) values[i] = Get16(reply, 3 + 2 * i);
    return true;
}

std::vector<std::uint8_t> MBTCP_Write_Single_Frame(std::uint16_t transaction, std::uint8_t slave,
                                                   std::uint8_t function, std::uint16_t reg, std::uint16_t value)
{
    auto f = Mbap(transaction, 6, slave);
    f.push_back(function);
    Put16(f, reg);
    Put16(f, value);
    return f;
}

std::vector<std::uint8_t> MBTCP_Write_Multi_Frame(std::uint16_t transaction, std::uint8_t slave,
                                                  std::uint8_t function, std::uint16_t first, std::uint16_t count,
                                                  std::span<const std::uint16_t> values)
{
    if (count == 0 || count > MBTCP_Max_Write_Regs || count > values.size()) return {};
    // Byte 4 of the header stays 0: the length is 2n + 7 in one byte.
    auto f = Mbap(transaction, static_cast<std::uint8_t>(2 * count + 7), slave);
    f.push_back(function);
    Put16(f, first);
    Put16(f, count);
    f.push_back(static_cast<std::uint8_t>(2 * count));
    for (std::uint16_t i = 0; i < count; ++i) Put16(f, values[i]);
    return f;
}

std::vector<std::uint8_t> MBTCP_Read_Frame(std::uint16_t transaction, std::uint8_t slave, std::uint8_t function,
                                           std::uint16_t first, std::uint16_t count)
{
    auto f = Mbap(transaction, 6, slave);
    f.push_back(function);
    Put16(f, first);
    Put16(f, count);
    return f;
}

std::size_t MBTCP_Frame_Size(std::span<const std::uint8_t> input)
{
    constexpr std::size_t kHeader = 6;  // transaction, protocol, length
    // The length field counts the bytes after it, so a header reading 6 means a 12-byte frame.
    return input.size() < kHeader ? 0 : kHeader + Get16(input, 4);
}

int MBTCP_Judge_Reply(std::span<const std::uint8_t> reply, std::uint16_t transaction, std::uint8_t function,
                      std::uint16_t readCount, std::span<std::uint16_t> values)
{
    // Nine bytes: the seven-byte header, the function code and one more.
    if (reply.size() < 9) return -1;
    if (Get16(reply, 0) != transaction || Get16(reply, 2) != 0) return -1;
    const std::uint16_t length = Get16(reply, 4);
    const std::uint8_t fc = reply[7];
    if (fc == function) {
        if (readCount == 0) return length == 6 ? 1 : -1;
        // A read of n gives unit, function, byte count and 2n data: e.g. 4 registers need length
        // 11.
        if (length != 2u * readCount + 3u) return -1;
        const std::size_t claimed = std::max<std::size_t>(1, reply[8] / 2);
        const std::size_t present = (reply.size() - 9) / 2;
        const std::size_t k = std::min({claimed, values.size(), present});
        for (std::size_t i = 0; i < k; ++i) values[i] = Get16(reply, 9 + 2 * i);
        return 1;
    }
    if (fc == static_cast<std::uint8_t>(function | MB_Exception_Bit)) return 2;
    return -1;
}
