// The name look-up, and the connect to the first of its addresses that
// answers: the same on every system.
#include "platform/net/net_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>

namespace platform::net {

std::vector<Address> Look_Up(const std::string& host, std::uint16_t port)
{
#ifdef _WIN32
    // If Winsock cannot start, the result is the same empty list as an unknown name.
    if (!Winsock_Started()) return {};
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses. AI_NUMERICSERV tells the resolver the
    // service is a number string, and AI_ADDRCONFIG limits results to families the host has an
    // address for.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // On failure `found` was never filled, so there is nothing to free.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
    std::vector<Address> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        char text[NI_MAXHOST] = {};
        // The numeric form of each address becomes its text, and an entry that cannot be rendered
        // is dropped rather than failing the look-up.
        if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0)
            continue;
        Address address;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
        // The sockaddr bytes are copied as they are, so that Connect can pass them straight to
        // connect().
        address.raw.assign(bytes, bytes + a->ai_addrlen);
        // An IPv6 address in brackets, as in a URL.
        if (a->ai_family == AF_INET6) address.text += '[';
        address.text += text;
        if (a->ai_family == AF_INET6) address.text += ']';
        address.text += ':';
        address.text += service;
        out.push_back(std::move(address));
    }
    ::freeaddrinfo(found);
    return out;
}

// All addresses share one deadline, so each attempt gets only what is left of it. For example,
// with 3000 ms, if the first address refuses after 10 ms, the second gets about 2990 ms. An empty
// list returns Failed.
Connected Connect_First(const std::vector<Address>& addresses, int timeoutMs, Socket& out, std::string* connectedTo,
                        const Stop_Signal* stop)
{
    using Clock = std::chrono::steady_clock;
    out = kNo_Socket;
    const auto due = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Connected outcome = Connected::Failed;
    for (const Address& address : addresses) {
        if (stop != nullptr && stop->Raised()) return Connected::Failed;
        // Rounding up turns a fraction of a millisecond left into 1 ms rather than 0, so that last
        // sliver still gets an attempt.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left <= 0) {
            // Running out of time reports No_Answer unless some address already refused.
            if (outcome != Connected::Refused) outcome = Connected::No_Answer;
            break;
        }
        const Connected c = Connect(address, static_cast<int>(left), out, stop);
        if (c == Connected::Ok) {
            if (connectedTo != nullptr) *connectedTo = address.text;
            return c;
        }
        // One address that refuses is said so, unless another answers.
        if (c == Connected::Refused || (c == Connected::No_Answer && outcome == Connected::Failed)) outcome = c;
    }
    // A stop raised during the last attempt outweighs whatever the addresses answered.
    if (stop != nullptr && stop->Raised()) return Connected::Failed;
    return outcome;
}

}  // namespace platform::net
