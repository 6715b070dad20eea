#include "comms/rx_thread.h"

#include <QCoreApplication>
#include <QObject>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace comms {

std::uint32_t TRxBlockEvent::FirstByteAfter(std::uint32_t send) const
{
    if (!Stamp) return 0;
    return Stamp->Send == send ? Stamp->Offset : static_cast<std::uint32_t>(Block.size());
}

TRxThread::TRxThread(int fd, int readIntervalMs, QObject* receiver, std::uint32_t generation,
                     const std::atomic<std::uint32_t>& sends, TLineActivity& activity)
    : fd_(fd), intervalMs_(readIntervalMs), receiver_(receiver), generation_(generation), sends_(sends),
      activity_(activity),
      closeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

TRxThread::~TRxThread()
{
    Stop();
    if (closeFd_ >= 0) ::close(closeFd_);
}

bool TRxThread::Start()
{
    if (closeFd_ < 0 || thread_.joinable()) return false;
    try {
        thread_ = std::thread([this] { Execute(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void TRxThread::Stop()
{
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // An eventfd write only fails when its counter would overflow, and then
    // it is already signalled.
    [[maybe_unused]] const auto written = ::write(closeFd_, &one, sizeof one);
    thread_.join();
}

// Reads what the port holds into the buffer after `have` bytes, stamped with
// the send they follow. False when the port failed or hung up: the adapter is
// gone.
bool TRxThread::ReadAvailable(std::size_t& have, std::optional<TRxSendStamp>& stamp)
{
    for (;;) {
        // Loaded before the read: bytes read while a send is being made count
        // as read before it. Misjudged that way, a reply's first bytes are
        // lost and its request times out; the other way, a stale reply could
        // pass for the new one.
        const std::uint32_t send = sends_.load(std::memory_order_acquire);
        // Stored before the read as well: once the read has taken the bytes
        // out of the port, the main thread's look at what the port still
        // holds no longer shows them, and this time must.
        activity_.store(TRxBlockEvent::Clock::now().time_since_epoch().count());
        const ssize_t n = ::read(fd_, buffer_.data() + have, buffer_.size() - have);
        if (n > 0) {
            activity_.store(TRxBlockEvent::Clock::now().time_since_epoch().count());
            if (!stamp || stamp->Send != send) stamp = TRxSendStamp{send, static_cast<std::uint32_t>(have)};
            have += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

bool TRxThread::Post(std::size_t n, std::optional<TRxSendStamp> stamp, TRxBlockEvent::Clock::time_point readAt)
{
    try {
        QCoreApplication::postEvent(
            receiver_, new TRxBlockEvent(generation_,
                                         QByteArray(reinterpret_cast<const char*>(buffer_.data()),
                                                    static_cast<qsizetype>(n)),
                                         stamp, readAt));
        return true;
    } catch (...) {
        return false;
    }
}

void TRxThread::Execute() noexcept
{
    // The read interval is this thread's one timed wait, and every reply
    // waits it out before it is handed on: the kernel's default slack of
    // 50 us on each wake-up would lengthen every exchange by up to as much.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    pollfd fds[2] = {{closeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    // Waits for the port or the close signal; 1 = port readable, 0 = the
    // time-out passed in silence, -1 = stop (closed or failed).
    const auto wait = [&fds](int timeoutMs) {
        for (;;) {
            const int r = ::poll(fds, 2, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || fds[0].revents != 0 || (fds[1].revents & POLLNVAL) != 0) return -1;
            return r == 0 ? 0 : 1;
        }
    };
    for (;;) {
        // Wait as long as it takes for the first byte of a burst.
        if (wait(-1) < 0) break;
        std::size_t have = 0;
        std::optional<TRxSendStamp> stamp;
        if (!ReadAvailable(have, stamp)) break;
        // A hang-up or error with nothing to read would wake poll() forever.
        if (have == 0 && (fds[1].revents & (POLLHUP | POLLERR)) != 0) break;
        if (have == 0) continue;
        auto readAt = TRxBlockEvent::Clock::now();
        // The burst ends at the first silence longer than the read interval
        // (with an interval of 0: with what the port holds now).
        int state = 1;
        while (have < buffer_.size()) {
            state = wait(intervalMs_);
            if (state <= 0) break;
            const std::size_t before = have;
            if (!ReadAvailable(have, stamp) || (have == before && (fds[1].revents & (POLLHUP | POLLERR)) != 0)) {
                state = -1;
                break;
            }
            if (have > before) readAt = TRxBlockEvent::Clock::now();
        }
        if (state < 0 || !Post(have, stamp, readAt)) break;
    }
}

}  // namespace comms
