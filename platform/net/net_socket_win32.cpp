// The socket calls over Winsock 2. The connect sleeps in
// WaitForMultipleObjects on the socket's event and the stop; every other
// wait is a select() with a time-out.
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

Stop_Signal::Stop_Signal()
    : waitable_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))
{
}

Stop_Signal::~Stop_Signal()
{
    if (waitable_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(waitable_));
}

void Stop_Signal::Raise()
{
    raised_ = true;
    if (waitable_ != 0) ::SetEvent(reinterpret_cast<HANDLE>(waitable_));
}

namespace {

// The socket's connect event, given back on every path; the socket stays
// non-blocking after it.
class Connect_Event {
public:
    explicit Connect_Event(SOCKET s) : s_(s), event_(::WSACreateEvent())
    {
        if (event_ != WSA_INVALID_EVENT && ::WSAEventSelect(s_, event_, FD_CONNECT) != 0) {
            ::WSACloseEvent(event_);
            event_ = WSA_INVALID_EVENT;
        }
    }
    ~Connect_Event()
    {
        if (event_ == WSA_INVALID_EVENT) return;
        ::WSAEventSelect(s_, nullptr, 0);
        ::WSACloseEvent(event_);
    }
    Connect_Event(const Connect_Event&) = delete;
    Connect_Event& operator=(const Connect_Event&) = delete;
    WSAEVENT Handle() const { return event_; }

private:
    SOCKET s_;
    WSAEVENT event_;
};

// The connect's outcome as a Winsock error (0 when it connected), waiting
// for it, or for the stop, for at most `ms`. -1 when the stop came first.
int Connect_Outcome(SOCKET s, const Connect_Event& ready, int ms, const Stop_Signal* stop)
{
    HANDLE waits[2] = {ready.Handle(), stop != nullptr ? reinterpret_cast<HANDLE>(stop->Waitable()) : nullptr};
    const DWORD count = waits[1] != nullptr ? 2 : 1;
    const DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(std::max(ms, 0)));
    if (r == WAIT_OBJECT_0 + 1) return -1;
    if (r == WAIT_TIMEOUT) return WSAETIMEDOUT;
    if (r != WAIT_OBJECT_0) return WSAEINVAL;
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(s, ready.Handle(), &events) != 0) return ::WSAGetLastError();
    if ((events.lNetworkEvents & FD_CONNECT) == 0) return WSAECONNREFUSED;
    return events.iErrorCode[FD_CONNECT_BIT];
}

}  // namespace

Connected Connect(const Address& address, int timeoutMs, Socket& out, const Stop_Signal* stop)
{
    out = kNo_Socket;
    if (!Winsock_Started() || address.raw.size() < sizeof(sockaddr)) return Connected::Failed;
    if (stop != nullptr && stop->Raised()) return Connected::Failed;
    const auto* to = reinterpret_cast<const sockaddr*>(address.raw.data());
    const SOCKET s = ::socket(to->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Connected::Failed;
    int error = 0;
    {
        // The wait sleeps on the socket's connect event beside the stop.
        const Connect_Event ready(s);
        if (ready.Handle() == WSA_INVALID_EVENT) {
            error = WSAEINVAL;
        } else if (::connect(s, to, static_cast<int>(address.raw.size())) != 0) {
            error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK) error = Connect_Outcome(s, ready, timeoutMs, stop);
        }
    }
    if (error != 0) {
        ::closesocket(s);
        if (error == WSAECONNREFUSED) return Connected::Refused;
        if (error == WSAETIMEDOUT || error == WSAEHOSTUNREACH || error == WSAENETUNREACH || error == WSAEHOSTDOWN)
            return Connected::No_Answer;
        return Connected::Failed;  // the stop among them
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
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
