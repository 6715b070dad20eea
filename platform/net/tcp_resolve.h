#pragma once
// The TCP client's name look-up, shared by the systems' clients.

#include <cstdint>
#include <string>

struct sockaddr_in;

namespace platform {

// Resolves host (a dotted IPv4 address or a name, through the resolver) to
// an IPv4 address with `port`; false when it names nothing.
bool Resolve_IPv4(const std::string& host, std::uint16_t port, sockaddr_in& out);

}  // namespace platform
