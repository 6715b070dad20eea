#pragma once
// Modbus frames as the updater builds and judges them, for the serial line
// (RTU: CRC-16 framing) and the network (TCP: MBAP header). Pure functions:
// the masters send what these build and take what these accept.

#include <cstdint>
#include <span>
#include <vector>

// Standard function codes; the unit also takes its own codes (103 control
// register, 104 programming mailboxes) in the layouts of 6 and 16.
inline constexpr std::uint8_t MB_Read_Holding = 3;
inline constexpr std::uint8_t MB_Write_Register = 6;
inline constexpr std::uint8_t MB_Write_Registers = 16;
inline constexpr std::uint8_t MB_Exception_Bit = 0x80;  // set in the function code of an exception reply

// The serial frame buffer holds 70 bytes: a write-multiple of n registers
// takes 9 + 2n, so at most 30 registers go in one request.
inline constexpr int MB_Max_Write_Regs = 30;

// Over TCP the 8-bit length and byte count limit a write to 124 registers,
// and the reply record a read to 126.
inline constexpr int MBTCP_Max_Write_Regs = 124;
inline constexpr int MBTCP_Max_Read_Regs = 126;

// The Modbus RTU CRC-16 (reflected polynomial 0xA001, initial 0xFFFF, no final
// XOR) over data[first..last] inclusive, returned with its bytes swapped: the
// high byte of the result is the CRC's low byte, so writing it high byte
// first gives wire order, and (byte[k] << 8) | byte[k+1] compares with it.
// An empty range (last < first) gives 0xFFFF; the range is cut at the end of
// the data.
std::uint16_t MB_Calc_CRC(std::span<const std::uint8_t> data, std::uint16_t first, std::uint16_t last);

// RTU requests, CRC appended (low byte first on the wire).
std::vector<std::uint8_t> MB_Write_Single_Frame(std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                                                std::uint16_t value);
// Empty when count is 0, above MB_Max_Write_Regs or more than values holds.
std::vector<std::uint8_t> MB_Write_Multi_Frame(std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                                               std::uint16_t count, std::span<const std::uint16_t> values);
std::vector<std::uint8_t> MB_Read_Frame(std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                                        std::uint16_t count);

// Takes the registers out of a normal read reply of `requested` registers
// (reply[0..m-1] from the slave address on). True when the reply is at
// least 2n + 5 bytes and its CRC holds; then max(1, byte count / 2)
// registers are copied, no more than `values` holds and no more than the
// bytes that arrived. False leaves `values` untouched.
bool MB_Take_Read_Reply(std::span<const std::uint8_t> reply, std::uint16_t requested,
                        std::span<std::uint16_t> values);

// ---- Modbus TCP ----

// The exact size of a normal reply: 12 for writes, 2n + 9 for a read of n.
inline constexpr std::size_t MBTCP_Write_Reply_Size = 12;
constexpr std::size_t MBTCP_Read_Reply_Size(std::uint16_t count) { return 2u * count + 9u; }

// The size of the frame whose MBAP header starts `input`: the 6 header bytes
// and the count its length field gives. 0 while the header is not all in.
std::size_t MBTCP_Frame_Size(std::span<const std::uint8_t> input);

std::vector<std::uint8_t> MBTCP_Write_Single_Frame(std::uint16_t transaction, std::uint8_t slave,
                                                   std::uint8_t function, std::uint16_t reg, std::uint16_t value);
// Empty when count is 0, above MBTCP_Max_Write_Regs or more than values holds.
std::vector<std::uint8_t> MBTCP_Write_Multi_Frame(std::uint16_t transaction, std::uint8_t slave,
                                                  std::uint8_t function, std::uint16_t first, std::uint16_t count,
                                                  std::span<const std::uint16_t> values);
std::vector<std::uint8_t> MBTCP_Read_Frame(std::uint16_t transaction, std::uint8_t slave, std::uint8_t function,
                                           std::uint16_t first, std::uint16_t count);

// Judges a reply of exactly the expected size (the caller has checked the
// size): 1 normal (read: registers copied, bounded by `values` and the
// reply), 2 exception, -1 wrong transaction or protocol identifier, other
// function code, or wrong length field. `readCount` is 0 for a write.
int MBTCP_Judge_Reply(std::span<const std::uint8_t> reply, std::uint16_t transaction, std::uint8_t function,
                      std::uint16_t readCount, std::span<std::uint16_t> values);
