#include "link/modbus_rtu.h"

#include "comms/exchange.h"
#include "link/modbus_frames.h"

#include <vector>

namespace {

// Sends one request and waits for either of its two replies: the normal
// reply (condition 1: slave address ... function code, `normalPost` bytes
// from the function code on) and the exception reply (condition 2: slave
// address ... function code | 0x80, 4 bytes on).
int Run(comms::TExchange& x, comms::TRxCondition& cond, const std::vector<std::uint8_t>& request,
        std::uint8_t slave, std::uint8_t function, std::uint16_t normalPost, std::uint16_t timeout)
{
    const std::uint8_t start[1] = {slave};
    const std::uint8_t normal[1] = {function};
    const std::uint8_t exception[1] = {static_cast<std::uint8_t>(function | MB_Exception_Bit)};
    cond.PrepRxBuffNew();
    cond.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, normal, comms::kAnyOf, 0, 1, normalPost);
    cond.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, exception, comms::kAnyOf, 0, 1, 4);
    return x.Send_And_Wait(cond, request.data(), static_cast<std::uint16_t>(request.size()), timeout);
}

constexpr std::uint16_t kWriteReplyPost = 7;  // function, 4 echoed bytes, CRC

}  // namespace

int MB_Write_Single(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                    std::uint16_t value, std::uint16_t timeout)
{
    comms::TRxCondition cond;  // outlives the exchange that attaches it
    comms::TExchange x(comms);
    if (!x.Taken()) return -1;
    return Run(x, cond, MB_Write_Single_Frame(slave, function, reg, value), slave, function, kWriteReplyPost,
               timeout);
}

int MB_Write_Multi(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                   std::uint16_t count, std::span<const std::uint16_t> values, std::uint16_t timeout)
{
    const auto request = MB_Write_Multi_Frame(slave, function, first, count, values);
    if (request.empty()) return -1;  // more than the 70-byte frame holds
    comms::TRxCondition cond;
    comms::TExchange x(comms);
    if (!x.Taken()) return -1;
    return Run(x, cond, request, slave, function, kWriteReplyPost, timeout);
}

int MB_Read_Regs(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                 std::uint16_t count, std::uint16_t timeout, std::span<std::uint16_t> values)
{
    comms::TRxCondition cond;
    comms::TExchange x(comms);
    if (!x.Taken()) return -1;
    // Byte count, 2n data bytes and the CRC follow the function code.
    const auto post = static_cast<std::uint16_t>(2u * count + 4u);
    int result = Run(x, cond, MB_Read_Frame(slave, function, first, count), slave, function, post, timeout);
    comms::TKbrnComms* c = x.Component();
    if (result == 1) {
        if (c == nullptr) return 0;  // the component went away: no registers to take
        // Everything from the slave address on, which is no more than the
        // ring holds (not the whole 16 KiB ring, zeroed for every read); one
        // byte more for the terminator the component writes behind the copy.
        const auto room = static_cast<std::uint16_t>(std::min<std::uint32_t>(c->Reply_Bytes_Held(), c->pRxBuffSize));
        std::vector<std::uint8_t> reply(std::size_t{room} + 1u);
        const std::uint16_t m = c->GetReply(1, reply.data(), room, 0, -1, -1);
        // A reply cut short or failing its CRC is no reply: the caller must
        // never take stale or zero registers for the unit's answer.
        if (!MB_Take_Read_Reply(std::span(reply).first(std::min<std::size_t>(m, room)), count, values)) result = 0;
    }
    return result;
}
