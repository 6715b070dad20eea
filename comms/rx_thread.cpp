#include "comms/rx_thread.h"

#include <QCoreApplication>
#include <QObject>

#include <system_error>

namespace comms {

std::uint32_t TRxBlockEvent::FirstByteAfter(std::uint32_t send) const
{
    if (!Stamp) return 0;
    return Stamp->Send == send ? Stamp->Offset : static_cast<std::uint32_t>(Block.size());
}

TRxThread::TRxThread(platform::Port& port, int readIntervalMs, QObject* receiver, std::uint32_t generation,
                     const std::atomic<std::uint32_t>& sends, TLine_State& line)
    : intervalMs_(readIntervalMs), receiver_(receiver), generation_(generation), sends_(sends), line_(line),
      port_(port)
{
}

TRxThread::~TRxThread()
{
    Stop();
}

bool TRxThread::Start()
{
    if (!port_.Can_Wait() || thread_.joinable()) return false;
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
    {
        const std::lock_guard hold(roomLock_);
        stopping_ = true;
    }
    room_.notify_all();
    port_.Stop_Waits();
    thread_.join();
}

void TRxThread::Room()
{
    // Paired with the thread's mark before it looks at the count: either it
    // sees the count fallen, or this sees the mark and wakes it.
    if (!line_.held.load()) return;
    { const std::lock_guard hold(roomLock_); }
    room_.notify_all();
}

// Sleeps while more than the bound waits unhandled; false when told to stop.
bool TRxThread::Wait_For_Room()
{
    if (line_.unhandled.load() <= kRxBound) return true;
    if (!overrunPosted_) {
        overrunPosted_ = true;
        try {
            QCoreApplication::postEvent(receiver_, new QEvent(kOverrunEvent));
        } catch (...) {
        }
    }
    std::unique_lock hold(roomLock_);
    line_.held.store(true);
    room_.wait(hold, [this] { return stopping_ || line_.unhandled.load() <= kRxBound; });
    line_.held.store(false);
    return !stopping_;
}

// Reads what the port holds into the buffer after `have` bytes, stamped with
// the send they follow. False when the port failed or hung up: the adapter is
// gone.
bool TRxThread::ReadAvailable(std::size_t& have, std::optional<TRxSendStamp>& stamp)
{
    // Loaded before the read: bytes read while a send is being made count
    // as read before it. Misjudged that way, a reply's first bytes are lost
    // and its request times out; the other way, a stale reply could pass for
    // the new one.
    const std::uint32_t send = sends_.load(std::memory_order_acquire);
    // Stored before the read as well: once the read has taken the bytes out
    // of the port, the main thread's look at what the port still holds no
    // longer shows them, and this time must.
    line_.lastActive.store(TRxBlockEvent::Clock::now().time_since_epoch().count());
    const long n = port_.Read(buffer_.data() + have, buffer_.size() - have);
    if (n <= 0) return n == 0;
    line_.lastActive.store(TRxBlockEvent::Clock::now().time_since_epoch().count());
    if (!stamp || stamp->Send != send) stamp = TRxSendStamp{send, static_cast<std::uint32_t>(have)};
    have += static_cast<std::size_t>(n);
    return true;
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
    platform::Receive_Wait::Make_Timers_Exact_For_This_Thread();
    using Wake = platform::Port_Wake;
    for (;;) {
        // Nothing more is read while the main thread has enough in hand.
        if (!Wait_For_Room()) break;
        // Wait as long as it takes for the first byte of a burst.
        if (port_.Wait(-1) == Wake::Stop) break;
        std::size_t have = 0;
        std::optional<TRxSendStamp> stamp;
        // Set before the read takes the bytes out of the port.
        line_.inBurst.store(true);
        if (!ReadAvailable(have, stamp)) break;
        if (have == 0) {
            line_.inBurst.store(false);
            continue;
        }
        auto readAt = TRxBlockEvent::Clock::now();
        // The burst ends at the first silence longer than the read interval
        // (with an interval of 0: with what the port holds now).
        bool stopped = false;
        while (have < buffer_.size()) {
            const Wake w = port_.Wait(intervalMs_);
            if (w != Wake::Bytes) {
                stopped = w == Wake::Stop;
                break;
            }
            const std::size_t before = have;
            if (!ReadAvailable(have, stamp)) {
                stopped = true;
                break;
            }
            if (have > before) readAt = TRxBlockEvent::Clock::now();
        }
        if (stopped) break;
        // Counted before the post: the main thread may take the block at once.
        line_.posted.fetch_add(1);
        line_.unhandled.fetch_add(have);
        if (!Post(have, stamp, readAt)) {
            line_.posted.fetch_sub(1);
            line_.unhandled.fetch_sub(have);
            break;
        }
        line_.inBurst.store(false);
    }
    line_.inBurst.store(false);
}

}  // namespace comms
