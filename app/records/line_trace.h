#pragma once
// The byte trace of a run, for support: every chunk the updater sent or the
// receive thread read, as hex with a one-line reading of what it holds.
// Requests are whole frames; a received block may hold noise before a reply,
// a reply in pieces (with the faster turnaround), or a reply that came late.
//
//   Modbus:     slave, function, register and count (or value), or the
//               exception code; CRC good or bad
//   bootloader: command and count after unstuffing; checksum good or bad
//   noise:      bytes outside any frame
//
// Pure: the run log calls it off the exchange's path.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace trace {

// What a sent frame or a received block holds, in one line.
std::string Decode_Sent(std::span<const std::uint8_t> frame);
// `expectedSlave` is the slave of the request that went out last (replies
// begin with it); 0 when unknown.
std::string Decode_Received(std::span<const std::uint8_t> block, std::uint8_t expectedSlave);

// A whole trace line: the time from the run's start to the microsecond, the
// direction, the bytes in hex and the reading.
std::string Trace_Line(std::chrono::microseconds sinceStart, bool sent, std::span<const std::uint8_t> bytes,
                       const std::string& reading);

}  // namespace trace
