#include "platform/receive_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

// The stop signal is an eventfd polled beside the port.
struct Receive_Wait::Impl {
    pollfd fds[2] = {};
    bool hungUp = false;  // the latest wait saw a hang-up or an error on the port
};

Receive_Wait::Receive_Wait(Port_Handle port) : impl_(std::make_unique<Impl>())
{
    impl_->fds[0] = {::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), POLLIN, 0};
    impl_->fds[1] = {port, POLLIN, 0};
}

Receive_Wait::~Receive_Wait()
{
    if (impl_->fds[0].fd >= 0) ::close(impl_->fds[0].fd);
}

bool Receive_Wait::Ready() const
{
    return impl_->fds[0].fd >= 0;
}

Receive_Wait::Wake Receive_Wait::Wait(int timeoutMs)
{
    pollfd* fds = impl_->fds;
    for (;;) {
        const int r = ::poll(fds, 2, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[0].revents != 0 || (fds[1].revents & POLLNVAL) != 0) return Wake::Stop;
        impl_->hungUp = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
        return r == 0 ? Wake::Silence : Wake::Bytes;
    }
}

long Receive_Wait::Read(std::uint8_t* into, std::size_t room)
{
    for (;;) {
        const ssize_t n = ::read(impl_->fds[1].fd, into, room);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && errno == EINTR) continue;
        // Nothing to read is fine, unless the wait woke for a hang-up or an
        // error: that would wake every wait at once from now on.
        return n < 0 && errno == EAGAIN && !impl_->hungUp ? 0 : -1;
    }
}

void Receive_Wait::Stop()
{
    const std::uint64_t one = 1;
    // An eventfd write only fails when its counter would overflow, and then
    // it is signalled already.
    [[maybe_unused]] const auto written = ::write(impl_->fds[0].fd, &one, sizeof one);
}

void Receive_Wait::Make_Timers_Exact_For_This_Thread()
{
    // The kernel's default slack is 50 us on each wake-up.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
}

std::size_t Unread_Bytes(Port_Handle port)
{
    int unread = 0;
    return ::ioctl(port, FIONREAD, &unread) == 0 && unread > 0 ? static_cast<std::size_t>(unread) : 0;
}

// Only the thread's frame-gap sleeps are made exact; its other timers (the
// window's) keep the thread's own slack, which comes back afterwards.
Exact_Sleep::Exact_Sleep() : previous_(::prctl(PR_GET_TIMERSLACK))
{
    ::prctl(PR_SET_TIMERSLACK, 1UL);
}

Exact_Sleep::~Exact_Sleep()
{
    if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_));
}

void Exact_Sleep::Until(std::chrono::steady_clock::time_point due) const
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now()).count();
    if (ns <= 0) return;
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(nullptr, 0, &t, nullptr);
}

}  // namespace platform
