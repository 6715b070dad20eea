// The socket calls over Winsock 2. Every wait is a select() with a time-out.
#include "platform/net/net_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace platform::net {

bool Winsock_Started()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

namespace {

timeval Time_Of(int ms)
{
    ms = std::max(ms, 0);
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

// 1 when the socket is ready for `write` (or reading), 0 after the
// time-out, -1 on failure (Windows reports a failed connect among the
// exceptions).
int Wait_For(SOCKET s, bool write, int ms)
{
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval t = Time_Of(ms);
    const int r = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, ms < 0 ? nullptr : &t);
    if (r <= 0) return r;
    return FD_ISSET(s, &ready) ? 1 : -1;
}

}  // namespace

int Wait_Writable(Socket s, int timeoutMs)
{
    return Wait_For(s, true, timeoutMs);
}

Connected Connect(const Address& address, int timeoutMs, Socket& out)
{
    out = kNo_Socket;
    if (!Winsock_Started() || address.raw.size() < sizeof(sockaddr)) return Connected::Failed;
    const auto* to = reinterpret_cast<const sockaddr*>(address.raw.data());
    const SOCKET s = ::socket(to->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Connected::Failed;
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    int error = 0;
    if (::connect(s, to, static_cast<int>(address.raw.size())) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            const int r = Wait_For(s, true, timeoutMs);
            if (r == 1) {
                error = 0;
            } else if (r == 0) {
                error = WSAETIMEDOUT;
            } else {
                int length = sizeof error;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error == 0)
                    error = WSAECONNREFUSED;
            }
        }
    }
    if (error != 0) {
        ::closesocket(s);
        if (error == WSAECONNREFUSED) return Connected::Refused;
        if (error == WSAETIMEDOUT || error == WSAEHOSTUNREACH || error == WSAENETUNREACH || error == WSAEHOSTDOWN)
            return Connected::No_Answer;
        return Connected::Failed;
    }
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    out = s;
    return Connected::Ok;
}

int Wait_Readable(Socket s, int timeoutMs)
{
    return Wait_For(s, false, timeoutMs);
}

long Receive(Socket s, std::uint8_t* into, std::size_t room)
{
    const int n = ::recv(s, reinterpret_cast<char*>(into), static_cast<int>(std::min<std::size_t>(room, 1U << 20)), 0);
    if (n > 0) return n;
    return n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool Send_All(Socket s, const std::uint8_t* data, std::size_t length, int stallMs)
{
    std::size_t sent = 0;
    while (sent < length) {
        const int n = ::send(s, reinterpret_cast<const char*>(data + sent),
                             static_cast<int>(std::min<std::size_t>(length - sent, 1U << 20)), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            if (Wait_For(s, true, stallMs) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::size_t Unread(Socket s)
{
    u_long unread = 0;
    return ::ioctlsocket(s, FIONREAD, &unread) == 0 ? unread : 0;
}

void Close(Socket s)
{
    if (s != kNo_Socket) ::closesocket(s);
}

}  // namespace platform::net
