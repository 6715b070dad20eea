#include "link/modbus_tcp.h"

#include "link/modbus_frames.h"

#include <chrono>
#include <vector>

std::uint16_t MBTCP_Transaction_ID = 0;

namespace {

// Advances the transaction counter however the exchange ends, also when
// the client throws.
struct Transaction_Step {
    ~Transaction_Step() { ++MBTCP_Transaction_ID; }
};

// Sends the request and waits, within the one time-out, until exactly the
// expected number of bytes is in (a reply may arrive in pieces), or until
// the frame the peer sent is whole by its own length field and shorter (an
// exception reply, which cannot be the expected size: waiting out the
// time-out for it would only freeze the window). Bytes left from an earlier
// exchange are dropped first, so one bad reply cannot poison the next.
// Returns the reply, or nothing when none of that exact size came (none at
// all, fewer, or more).
std::vector<std::uint8_t> Exchange(platform::Tcp_Client& client, const std::vector<std::uint8_t>& request,
                                   std::size_t exactSize, std::uint16_t timeout)
{
    using Clock = std::chrono::steady_clock;
    client.Discard_Input();
    client.Write(request);
    const auto deadline = Clock::now() + std::chrono::milliseconds(100 * timeout);
    const auto enough = [&client, exactSize] {
        const std::size_t frame = MBTCP_Frame_Size(client.Input());
        return client.Input_Size() >= (frame != 0 ? std::min(frame, exactSize) : exactSize);
    };
    while (!enough()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !client.Check_For_Data_On_Source(static_cast<int>(left))) break;
    }
    if (client.Input_Size() != exactSize) return {};
    return client.Read_Bytes(exactSize);
}

}  // namespace

int MBTCP_Write_Single(platform::Tcp_Client& client, std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                       std::uint16_t value, std::uint16_t timeout)
{
    Transaction_Step step;
    const auto reply = Exchange(
        client, MBTCP_Write_Single_Frame(MBTCP_Transaction_ID, slave, function, reg, value), MBTCP_Write_Reply_Size,
        timeout);
    if (reply.empty()) return 0;
    return MBTCP_Judge_Reply(reply, MBTCP_Transaction_ID, function, 0, {});
}

int MBTCP_Write_Multi(platform::Tcp_Client& client, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                      std::uint16_t count, std::span<const std::uint16_t> values, std::uint16_t timeout)
{
    Transaction_Step step;
    // More than 124 registers would wrap the 8-bit length: refused unsent.
    const auto request = MBTCP_Write_Multi_Frame(MBTCP_Transaction_ID, slave, function, first, count, values);
    if (request.empty()) return -1;
    const auto reply = Exchange(client, request, MBTCP_Write_Reply_Size, timeout);
    if (reply.empty()) return 0;
    return MBTCP_Judge_Reply(reply, MBTCP_Transaction_ID, function, 0, {});
}

int MBTCP_Read_Regs(platform::Tcp_Client& client, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                    std::uint16_t count, std::uint16_t timeout, std::span<std::uint16_t> values)
{
    Transaction_Step step;
    // The reply record holds 126 registers at most; a read of none has no
    // normal reply at all.
    if (count == 0 || count > MBTCP_Max_Read_Regs) return -1;
    const auto reply = Exchange(client, MBTCP_Read_Frame(MBTCP_Transaction_ID, slave, function, first, count),
                                MBTCP_Read_Reply_Size(count), timeout);
    if (reply.empty()) return 0;
    return MBTCP_Judge_Reply(reply, MBTCP_Transaction_ID, function, count, values);
}
