#pragma once
// The CPU-1 bootloader's frames: DLE STX, command, count, data, checksum,
// DLE ETX. Every 0x10 between the delimiters is sent twice, so a lone 0x10
// on the line starts an escape. The checksum makes command + count + data +
// checksum sum to 0 modulo 256. Pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace firmware {

inline constexpr std::uint8_t DLE = 0x10;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;

// The largest request: a block write (3 address bytes + 128 data bytes) with
// every byte between the delimiters doubled: 4 + 2 x (3 + 131) = 272.
inline constexpr std::size_t kMax_Request_Frame = 272;
// Replies are fetched into 200 bytes (plus one for the terminator the serial
// component writes behind a copy).
inline constexpr std::uint16_t kReply_Buffer = 200;

// The 8-bit sum of buf[st..en] inclusive; 0 when en < st. The range is cut
// at the end of the data.
std::uint8_t BCC_Calc(std::span<const std::uint8_t> buf, std::uint16_t st, std::uint16_t en);

// A whole request frame.
std::vector<std::uint8_t> BL_Request_Frame(std::uint8_t command, std::uint8_t count,
                                           std::span<const std::uint8_t> data);

// Undoes the stuffing of a reply fetched from its first DLE on: at every 0x10
// the next byte is taken as it is, and the frame ends at the first DLE ETX
// (its 0x03 the last byte taken). Never reads past `received`; a trailing
// lone 0x10 is dropped.
std::vector<std::uint8_t> BL_Unstuff(std::span<const std::uint8_t> received);

// The shortest reply that carries anything: 0x02, two header bytes, the
// checksum and 0x03 once unstuffed.
inline constexpr std::size_t kMin_Reply_Unstuffed = 5;

// Judges an unstuffed reply (0x02, two header bytes, data, checksum, 0x03):
// true when it carries exactly out.size() data bytes (the count the command
// asks for) and the bytes between the first and the last sum to 0. Then
// `out` receives the data bytes; the header bytes are not examined. A refused
// reply leaves `out` as it was.
bool BL_Take_Reply(std::span<const std::uint8_t> unstuffed, std::span<std::uint8_t> out);

// Takes the reply from the bytes as received (stuffed, from their first DLE
// on): the first frame among those they hold that BL_Take_Reply takes. A
// reply to an earlier request that came late, read in one burst with this
// request's own, is passed over unless it carries exactly what this one asks.
bool BL_Take_Reply_From(std::span<const std::uint8_t> received, std::span<std::uint8_t> out);

// Why a reply as received (stuffed, from its first DLE) is refused for its
// length, with its bytes, for the run log: a unit whose bootloader answers
// with another length is known at its first failed run. Empty when the
// length is the one the command asks for (`asked` data bytes).
std::string BL_Length_Refusal(std::span<const std::uint8_t> received, std::size_t asked);

}  // namespace firmware
