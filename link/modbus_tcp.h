#pragma once
// The Modbus TCP master: the network twin of the serial master, with the
// same arguments and the same register-access results.
//
// Register-access result: 1 a normal reply of exactly the expected size with
// matching transaction id, protocol id 0, function code and length field;
// 2 an exception reply of the expected size; 0 no data within the time-out
// or a reply of another size; -1 a reply of the expected size that failed a
// header test, or a request refused before sending (too many registers).
// Callers treat only 1 as success.

#include "platform/net/tcp_client.h"

#include <cstdint>
#include <span>

// The transaction identifier of the next request: 0 when the program starts,
// +1 (mod 65536) when any routine finishes, on every path.
extern std::uint16_t MBTCP_Transaction_ID;

// `timeout` counts tenths of a second.
int MBTCP_Write_Single(platform::Tcp_Client& client, std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                       std::uint16_t value, std::uint16_t timeout);
int MBTCP_Write_Multi(platform::Tcp_Client& client, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                      std::uint16_t count, std::span<const std::uint16_t> values, std::uint16_t timeout);
int MBTCP_Read_Regs(platform::Tcp_Client& client, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                    std::uint16_t count, std::uint16_t timeout, std::span<std::uint16_t> values);
