// The network port's socket waits on Windows. The reader waits with
// WSAEventSelect for received bytes and the peer's close beside a stop
// event; the writer sends with an overlapped WSASend, which leaves the
// socket's one event selection to the reader, and waits for its completion
// beside the same kind of stop event.
#include "platform/net/socket_sender.h"
#include "platform/net/socket_wait.h"

#include <winsock2.h>
#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <chrono>

namespace platform::net {
namespace {

// WSAEWOULDBLOCK from an overlapped send means too many sends pending in
// the system: tried again after this pause.
constexpr DWORD kBusy_Pause_Ms = 10;

}  // namespace

struct Socket_Wait::Impl {
    SOCKET socket = INVALID_SOCKET;
    HANDLE stop = nullptr;      // manual reset: once set, every wait ends
    HANDLE netEvent = nullptr;  // the socket's read and close events
    bool selected = false;
    bool closed = false;  // the peer closed: what is left is read, then the read fails
    bool failed = false;
    bool finePeriod = false;  // the system timer at 1 ms while the wait lives
};

Socket_Wait::Socket_Wait(Socket s) : impl_(std::make_unique<Impl>())
{
    Impl& w = *impl_;
    w.socket = static_cast<SOCKET>(s);
    w.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.netEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.selected = w.netEvent != nullptr && ::WSAEventSelect(w.socket, w.netEvent, FD_READ | FD_CLOSE) == 0;
    // As for a COM port: the read interval's waits are 10 ms, not the
    // 15.6 ms tick.
    w.finePeriod = ::timeBeginPeriod(1) == TIMERR_NOERROR;
}

Socket_Wait::~Socket_Wait()
{
    Impl& w = *impl_;
    if (w.selected) ::WSAEventSelect(w.socket, nullptr, 0);
    for (HANDLE h : {w.stop, w.netEvent})
        if (h != nullptr) ::CloseHandle(h);
    if (w.finePeriod) ::timeEndPeriod(1);
}

bool Socket_Wait::Ready() const
{
    return impl_->stop != nullptr && impl_->selected;
}

Port_Wake Socket_Wait::Wait(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    Impl& w = *impl_;
    if (!Ready()) return Port_Wake::Stop;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (::WaitForSingleObject(w.stop, 0) == WAIT_OBJECT_0) return Port_Wake::Stop;
        if (w.closed || w.failed || Unread(w.socket) > 0) return Port_Wake::Bytes;
        DWORD left = INFINITE;
        if (timeoutMs >= 0) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms > 0 ? static_cast<DWORD>(ms) : 0;
        }
        const HANDLE handles[2] = {w.stop, w.netEvent};
        switch (::WaitForMultipleObjects(2, handles, FALSE, left)) {
        case WAIT_OBJECT_0: return Port_Wake::Stop;
        case WAIT_OBJECT_0 + 1: {
            WSANETWORKEVENTS happened{};
            // Also resets the event; a read re-arms FD_READ while bytes remain.
            if (::WSAEnumNetworkEvents(w.socket, w.netEvent, &happened) != 0) {
                w.failed = true;
                return Port_Wake::Bytes;
            }
            if ((happened.lNetworkEvents & FD_CLOSE) != 0) w.closed = true;
            if ((happened.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) return Port_Wake::Bytes;
            continue;
        }
        case WAIT_TIMEOUT: return Unread(w.socket) > 0 ? Port_Wake::Bytes : Port_Wake::Silence;
        default: return Port_Wake::Stop;
        }
    }
}

long Socket_Wait::Receive(std::uint8_t* into, std::size_t room)
{
    Impl& w = *impl_;
    if (w.failed) return -1;
    const long n = net::Receive(w.socket, into, room);
    // Nothing left after the peer's close: the connection is gone.
    return n == 0 && w.closed ? -1 : n;
}

void Socket_Wait::Stop()
{
    if (impl_->stop != nullptr) ::SetEvent(impl_->stop);
}

Socket_Writer::Sender::Sender(Socket s)
    : socket_(s), wake_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))),
      done_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))
{
}

Socket_Writer::Sender::~Sender()
{
    for (const std::intptr_t h : {wake_, done_})
        if (h != 0) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

bool Socket_Writer::Sender::Ready() const
{
    return wake_ != 0 && done_ != 0;
}

long Socket_Writer::Sender::Send_Some(std::span<const std::uint8_t> data)
{
    const auto wake = reinterpret_cast<HANDLE>(wake_);
    const auto done = reinterpret_cast<HANDLE>(done_);
    const auto s = static_cast<SOCKET>(socket_);
    for (;;) {
        if (::WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return 0;
        WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(data.size(), 1U << 20)),
                      reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()))};
        WSAOVERLAPPED ov{};
        ov.hEvent = done;
        ::ResetEvent(done);
        DWORD sent = 0;
        if (::WSASend(s, &buffer, 1, &sent, 0, &ov, nullptr) == 0) {
            DWORD flags = 0;
            if (!::WSAGetOverlappedResult(s, &ov, &sent, TRUE, &flags)) return -1;
            return static_cast<long>(sent);
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            if (::WaitForSingleObject(wake, kBusy_Pause_Ms) == WAIT_OBJECT_0) return 0;
            continue;
        }
        if (error != WSA_IO_PENDING) return -1;
        const HANDLE handles[2] = {wake, done};
        const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        DWORD flags = 0;
        if (r != WAIT_OBJECT_0 + 1) {
            // Stopped while the peer takes nothing: the send is cancelled,
            // and its OVERLAPPED may only go once it has ended.
            ::CancelIoEx(reinterpret_cast<HANDLE>(s), reinterpret_cast<OVERLAPPED*>(&ov));
            ::WSAGetOverlappedResult(s, &ov, &sent, TRUE, &flags);
            return 0;
        }
        if (!::WSAGetOverlappedResult(s, &ov, &sent, FALSE, &flags)) return -1;
        return static_cast<long>(sent);
    }
}

void Socket_Writer::Sender::Send_Now(std::span<const std::uint8_t> data)
{
    // The socket is non-blocking (the reader's event selection made it so).
    ::send(static_cast<SOCKET>(socket_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
}

void Socket_Writer::Sender::Wake()
{
    if (wake_ != 0) ::SetEvent(reinterpret_cast<HANDLE>(wake_));
}

}  // namespace platform::net
