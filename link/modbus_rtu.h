#pragma once
// The Modbus RTU master: one request, one reply, over the serial component.
//
// Register-access result (the same on every link; callers accept only 1):
//    1  a normal reply of the expected length (a read: with a sound CRC)
//    2  an exception reply (function code with bit 7 set)
//    0  no complete, sound reply within the time-out
//   -1  not sent: the port is not open or was closed during the wait, another
//       exchange is in progress, or the request is malformed (too many
//       registers); -2 after the port was closed twice.
//
// `timeout` counts ticks of the serial component's 100 ms reply timer. The
// function code is passed through: the unit takes its own codes (103, 104)
// in the layouts of 6 and 16.

#include <cstdint>
#include <span>

namespace comms {
class TKbrnComms;
}

int MB_Write_Single(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                    std::uint16_t value, std::uint16_t timeout);
// At most 30 registers; more is refused with -1 and nothing is sent.
int MB_Write_Multi(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                   std::uint16_t count, std::span<const std::uint16_t> values, std::uint16_t timeout);
// Copies the registers into `values` (never more than it holds) only when
// the reply is whole and its CRC holds; otherwise `values` is untouched.
int MB_Read_Regs(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                 std::uint16_t count, std::uint16_t timeout, std::span<std::uint16_t> values);
