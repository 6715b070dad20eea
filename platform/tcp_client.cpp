// The TCP client's parts that every system shares: the input buffer.
#include "platform/tcp_client.h"

#include <algorithm>

namespace platform {

Tcp_Client::~Tcp_Client()
{
    Disconnect();
}

std::vector<std::uint8_t> Tcp_Client::Read_Bytes(std::size_t n)
{
    n = std::min(n, input_.size());
    std::vector<std::uint8_t> out(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace platform
