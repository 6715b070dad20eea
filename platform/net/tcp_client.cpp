// The TCP client's parts that every system shares: the name look-up and the
// input buffer.
#include "platform/net/tcp_client.h"
#include "platform/net/tcp_resolve.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstring>

namespace platform {

bool Resolve_IPv4(const std::string& host, std::uint16_t port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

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
