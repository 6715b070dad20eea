/*
 * POSIX implementation of the socket calls. Stop_Signal is an eventfd that Connect polls beside
 * the connecting socket, so raising it from another thread wakes the wait at once. Connect hands
 * out non-blocking sockets, and Wait_Readable, Receive, Send_All, Unread and Close then work on
 * those sockets, retrying calls that signals interrupt. Connect maps the connect errors to
 * Refused, No_Answer or Failed.
 */
#include "platform/net/net_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::net {

// If eventfd fails, waitable_ is -1 and Raise only sets the flag. EFD_NONBLOCK keeps Raise's write
// from ever blocking.
Stop_Signal::Stop_Signal() : waitable_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stop_Signal::~Stop_Signal()
{
    if (waitable_ >= 0) ::close(static_cast<int>(waitable_));
}

void Stop_Signal::Raise()
{
    // The flag is set before the eventfd is written, so a woken wait that checks Raised sees it.
    raised_ = true;
    if (waitable_ < 0) return;
    const std::uint64_t one = 1;
    // The count only grows; a full counter is raised all the same.
    [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(waitable_), &one, sizeof one);
}

Connected Connect(const Address& address, int timeoutMs, Socket& out, const Stop_Signal* stop)
{
    out = kNo_Socket;
    // Bytes shorter than a sockaddr cannot even hold the address family.
    if (address.raw.size() < sizeof(sockaddr)) return Connected::Failed;
    if (stop != nullptr && stop->Raised()) return Connected::Failed;
    const auto* to = reinterpret_cast<const sockaddr*>(address.raw.data());
    const int fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Connected::Failed;
    int error = 0;
    bool stopped = false;
    // An immediate success leaves error at 0 and goes straight to setting up the socket.
    if (::connect(fd, to, static_cast<socklen_t>(address.raw.size())) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // The connect's answer, or the stop, whichever comes first.
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop != nullptr ? static_cast<int>(stop->Waitable()) : -1, POLLIN, 0}};
            int r;
            // A negative time-out polls once without waiting. A stop descriptor of -1 is ignored
            // by poll.
            do r = ::poll(p, 2, timeoutMs < 0 ? 0 : timeoutMs);
            while (r < 0 && errno == EINTR);
            // A raised stop wins even when the connect finished in the same poll.
            if (r > 0 && (p[1].revents & POLLIN) != 0) {
                stopped = true;
            } else if (r > 0) {
                socklen_t length = sizeof error;
                // SO_ERROR holds the connect's own result, which is 0 on success.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            } else {
                // A poll that ends with nothing ready counts as ETIMEDOUT.
                error = r == 0 ? ETIMEDOUT : errno;
            }
        }
    }
    if (stopped || error != 0) {
        ::close(fd);
        if (stopped) return Connected::Failed;
        if (error == ECONNREFUSED) return Connected::Refused;
        // Silence, or a network that says it cannot reach the host: either
        // way nobody answers there.
        if (error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN)
            return Connected::No_Answer;
        return Connected::Failed;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = fd;
    return Connected::Ok;
}

int Wait_Readable(Socket s, int timeoutMs)
{
    pollfd p{s, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up makes poll return 1, so a closed socket reads as readable, and the following
        // Receive then returns -1.
        if (r < 0 || (p.revents & POLLNVAL) != 0) return -1;
        return r;
    }
}

long Receive(Socket s, std::uint8_t* into, std::size_t room)
{
    for (;;) {
        const ssize_t n = ::recv(s, into, room, 0);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && errno == EINTR) continue;
        // recv returns 0 when the peer has closed, which is reported as -1. "Would block" is
        // reported as 0.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

bool Send_All(Socket s, const std::uint8_t* data, std::size_t length, int stallMs)
{
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(s, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{s, POLLOUT, 0};
            int r;
            // The stall time-out restarts after every successful send, so it bounds the gap
            // between bytes taken, not the whole send.
            do r = ::poll(&p, 1, stallMs);
            while (r < 0 && errno == EINTR);
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::size_t Unread(Socket s)
{
    int unread = 0;
    // A failing ioctl and a count of zero both give 0.
    return ::ioctl(s, FIONREAD, &unread) == 0 && unread > 0 ? static_cast<std::size_t>(unread) : 0;
}

void Close(Socket s)
{
    // Close(kNo_Socket) does nothing.
    if (s >= 0) ::close(s);
}

}  // namespace platform::net
