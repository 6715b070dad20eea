// The blocking TCP client over Winsock 2. The socket stays non-blocking
// after the connect, as on POSIX; every wait is a select() with a time-out.
#include "platform/net/tcp_client.h"
#include "platform/net/tcp_resolve.h"

#include "platform/win32/wide_text_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace platform {
namespace {

std::string Socket_Error(int error)
{
    return "Socket Error: " + win32::Error_Text(static_cast<unsigned long>(error));
}

timeval Time_Of(int ms)
{
    ms = std::max(ms, 0);
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

}  // namespace

void Tcp_Client::Connect(const std::string& host, std::uint16_t port, int timeout_ms)
{
    Disconnect();
    if (!net::Winsock_Started()) throw Tcp_Error("Socket Error: Winsock is not available");
    sockaddr_in addr{};
    if (!Resolve_IPv4(host, port, addr)) throw Tcp_Error("Host not found: " + host);

    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw Tcp_Error(Socket_Error(::WSAGetLastError()));
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);

    // Non-blocking connect, then wait for at most the time-out.
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            const int r = net::Wait_Writable(s, timeout_ms);
            if (r == 0) {
                error = WSAETIMEDOUT;
            } else {
                int soError = 0;
                int length = sizeof soError;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length);
                error = r > 0 ? soError : (soError != 0 ? soError : WSAECONNREFUSED);
            }
        }
    }
    if (error != 0) {
        ::closesocket(s);
        throw Tcp_Error(Socket_Error(error));
    }
    // Requests are small and go out as one block each.
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    fd_ = s;
    input_.clear();
}

void Tcp_Client::Disconnect()
{
    if (fd_ != kNo_Socket) ::closesocket(fd_);
    fd_ = kNo_Socket;
    input_.clear();
}

void Tcp_Client::Write(std::span<const std::uint8_t> bytes)
{
    if (fd_ == kNo_Socket) throw Tcp_Error("Not Connected");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
        const int n = ::send(fd_, reinterpret_cast<const char*>(bytes.data() + sent), chunk, 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int error = n < 0 ? ::WSAGetLastError() : WSAECONNRESET;
        if (error == WSAEWOULDBLOCK) {
            // The peer is not taking what we send: give it a while, then
            // give up rather than hold the window for good.
            const int r = net::Wait_Writable(fd_, kWriteStallMs);
            if (r > 0) continue;
            const int waitError = r == 0 ? WSAETIMEDOUT : ::WSAGetLastError();
            Disconnect();
            throw Tcp_Error(Socket_Error(waitError != 0 ? waitError : WSAECONNRESET));
        }
        Disconnect();
        throw Tcp_Error(Socket_Error(error));
    }
}

bool Tcp_Client::Drain_Socket()
{
    // One call takes at most kDrainLimit bytes, so a peer that sends without
    // pause cannot hold the main thread here; the rest waits in the socket.
    char buf[4096];
    for (std::size_t taken = 0; taken < kDrainLimit;) {
        const int n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            input_.insert(input_.end(), reinterpret_cast<const std::uint8_t*>(buf),
                          reinterpret_cast<const std::uint8_t*>(buf) + n);
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;  // the peer closed
        return ::WSAGetLastError() == WSAEWOULDBLOCK;
    }
    return true;
}

bool Tcp_Client::Check_For_Data_On_Source(int timeout_ms)
{
    if (fd_ == kNo_Socket) return false;
    const std::size_t before = input_.size();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd_, &readable);
    timeval t = Time_Of(timeout_ms);
    if (::select(0, &readable, nullptr, nullptr, &t) <= 0) return false;
    const bool open = Drain_Socket();
    const bool arrived = input_.size() > before;
    if (!open) {
        // Keep what came before the close for the caller; the link is gone.
        ::closesocket(fd_);
        fd_ = kNo_Socket;
    }
    return arrived;
}

void Tcp_Client::Discard_Input()
{
    if (fd_ != kNo_Socket && !Drain_Socket()) {
        ::closesocket(fd_);
        fd_ = kNo_Socket;
    }
    input_.clear();
}

}  // namespace platform
