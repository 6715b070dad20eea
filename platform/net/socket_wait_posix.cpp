// The network port's socket waits on POSIX: poll() on the socket beside an
// eventfd that Stop() (or Wake()) signals for good.
#include "platform/net/socket_sender.h"
#include "platform/net/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform::net {
namespace {

// Adds one to the eventfd's counter. Nothing here reads it back, so the descriptor stays readable
// and every later poll on it wakes at once.
void Signal(int fd)
{
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow: it is signalled already.
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

struct Socket_Wait::Impl {
    pollfd fds[2] = {};  // the stop signal, the socket
    bool hungUp = false;
};

Socket_Wait::Socket_Wait(Socket s) : impl_(std::make_unique<Impl>())
{
    // A failed eventfd leaves -1 here, which Ready() reports; poll() ignores an entry with a
    // negative descriptor.
    impl_->fds[0] = {::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), POLLIN, 0};
    impl_->fds[1] = {s, POLLIN, 0};
}

Socket_Wait::~Socket_Wait()
{
    if (impl_->fds[0].fd >= 0) ::close(impl_->fds[0].fd);
}

bool Socket_Wait::Ready() const
{
    return impl_->fds[0].fd >= 0;
}

Port_Wake Socket_Wait::Wait(int timeoutMs)
{
    pollfd* fds = impl_->fds;
    for (;;) {
        const int r = ::poll(fds, 2, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // A stop, a failed poll or an invalid socket ends the wait as Stop. A hang-up or error
        // counts as Bytes, so the read can report it.
        if (r < 0 || fds[0].revents != 0 || (fds[1].revents & POLLNVAL) != 0) return Port_Wake::Stop;
        // Set afresh on each wake, for Receive, which turns an empty read after a hang-up into -1.
        impl_->hungUp = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
        // r is 0 only on time-out; a -1 time-out never returns Silence.
        return r == 0 ? Port_Wake::Silence : Port_Wake::Bytes;
    }
}

long Socket_Wait::Receive(std::uint8_t* into, std::size_t room)
{
    const long n = net::Receive(impl_->fds[1].fd, into, room);
    // Nothing to read after a hang-up would wake every wait at once.
    return n == 0 && impl_->hungUp ? -1 : n;
}

void Socket_Wait::Stop()
{
    Signal(impl_->fds[0].fd);
}

Socket_Writer::Sender::Sender(Socket s) : socket_(s), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Socket_Writer::Sender::~Sender()
{
    if (wake_ >= 0) ::close(static_cast<int>(wake_));
}

bool Socket_Writer::Sender::Ready() const
{
    return wake_ >= 0;
}

long Socket_Writer::Sender::Send_Some(std::span<const std::uint8_t> data)
{
    for (;;) {
        // MSG_DONTWAIT keeps the send from blocking so the poll below can also watch the wake
        // descriptor. MSG_NOSIGNAL turns a broken pipe into an error instead of a signal.
        const ssize_t n = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && errno == EINTR) continue;
        // Anything but a full buffer is a failure, a send that took no bytes included.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        pollfd fds[2] = {{static_cast<int>(wake_), POLLIN, 0}, {socket_, POLLOUT, 0}};
        int r;
        do r = ::poll(fds, 2, -1);
        while (r < 0 && errno == EINTR);
        // The wake is checked first, so a stop wins when the socket is also writable.
        if (r < 0 || fds[0].revents != 0) return 0;
        // After a hang-up or error the socket takes no more, so the send fails instead of polling
        // forever.
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
    }
}

void Socket_Writer::Sender::Send_Now(std::span<const std::uint8_t> data)
{
    // One attempt: what the system does not take at once is dropped.
    [[maybe_unused]] const ssize_t n = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Socket_Writer::Sender::Wake()
{
    Signal(static_cast<int>(wake_));
}

}  // namespace platform::net
