#pragma once
// The serial component's receive thread.
//
// While a port is open, the thread sleeps on the port and on its close
// signal (the platform's receive wait). After the first byte of a burst it keeps reading until the
// line has been silent for the read interval, or 16384 bytes are in; the
// burst then travels to the main thread as one owned block inside a posted
// event (posted events keep their order). The thread reads nothing but the
// port and touches no state of the component: the ring buffer and the
// conditions live on the main thread only, so nothing needs a lock.
//
// What waits unhandled is bounded: while more than kRxBound bytes are posted
// and not yet taken by the main thread, the thread reads nothing more, so
// that the port's own buffer fills and a network peer is slowed by TCP's
// flow control instead of being held in memory. The first time that
// happens it posts an overrun message: the component ends the request
// then. The blocks keep the time their bytes were read.
//
// Any read or post failure (the adapter was unplugged, memory ran out) ends
// the thread silently; the component sees later requests time out.

#include "platform/port.h"
#include "platform/receive_wait.h"

#include <QByteArray>
#include <QEvent>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

class QObject;

namespace comms {

// What the receive thread publishes of the line for the main thread.
struct TLine_State {
    // The steady clock's count when the thread last found bytes on the line.
    std::atomic<std::chrono::steady_clock::rep> lastActive{
        std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
    // From the first read of a burst until the burst is posted: bytes the
    // port no longer holds that the main thread has not been given yet.
    std::atomic<bool> inBurst{false};
    // The blocks posted so far.
    std::atomic<std::uint32_t> posted{0};
    // The bytes posted and not yet handled by the main thread, which takes
    // them off as it handles each block.
    std::atomic<std::size_t> unhandled{0};
    // The thread waits for the main thread to handle blocks.
    std::atomic<bool> held{false};
};

// The receive-data message to the component's receiver object: one burst.
inline constexpr QEvent::Type kReceiveDataEvent = static_cast<QEvent::Type>(QEvent::User + 2);
// The condition-check message: re-evaluate the attached conditions.
inline constexpr QEvent::Type kConditionCheckEvent = static_cast<QEvent::Type>(QEvent::User + 1);
// The overrun message: more than kRxBound bytes waited unhandled.
inline constexpr QEvent::Type kOverrunEvent = static_cast<QEvent::Type>(QEvent::User + 3);
// A read takes at most this many bytes; a longer burst arrives as several blocks.
inline constexpr std::size_t kRxReadSize = 16384;
// The most that waits unhandled before the thread stops reading: four
// blocks. A line at 115200 baud (11.5 KB/s) fills it only if the main
// thread handles nothing for more than five seconds.
inline constexpr std::size_t kRxBound = 64 * 1024;

// Where a burst's bytes stand against the component's sends: `Send` is the
// number of the latest send that a read of the burst followed, and the bytes
// from `Offset` on were read after it. Sends only count up, so the bytes
// before `Offset` were read before that send, and a burst whose `Send` is not
// the component's latest was read entirely before it.
struct TRxSendStamp {
    std::uint32_t Send;
    std::uint32_t Offset;
};

// One burst, owned by the event. `generation` names the open of the port it
// was read on, so that blocks left over from an earlier open can be told apart.
// The stamp tells which bytes were read before a send that followed: a reply
// that came late, just before the next request went, must not count toward
// that request. A block without a stamp was read after every send so far.
class TRxBlockEvent : public QEvent {
public:
    using Clock = std::chrono::steady_clock;
    TRxBlockEvent(std::uint32_t generation, QByteArray block, std::optional<TRxSendStamp> stamp = std::nullopt,
                  Clock::time_point readAt = Clock::now())
        : QEvent(kReceiveDataEvent), Generation(generation), Block(std::move(block)), Stamp(stamp), ReadAt(readAt)
    {
    }
    // The offset of the first byte read after send number `send`: the bytes
    // before it were read before that send cleared the ring.
    std::uint32_t FirstByteAfter(std::uint32_t send) const;

    const std::uint32_t Generation;
    const QByteArray Block;  // the bytes, followed by a zero byte (QByteArray keeps one)
    const std::optional<TRxSendStamp> Stamp;
    const Clock::time_point ReadAt;  // when the burst's last byte was read
};

class TRxThread {
public:
    // Prepares a thread that will read `port` and post to `receiver`; each read
    // is stamped with the value of `sends` just before it, and the time of
    // each read is stored in `line`, before the read (the wait found bytes
    // on the line) and after it. All three must outlive the thread. A read
    // interval of 0 posts every read as it comes, without waiting for the
    // line's silence. Does not start it.
    TRxThread(platform::Port& port, int readIntervalMs, QObject* receiver, std::uint32_t generation,
              const std::atomic<std::uint32_t>& sends, TLine_State& line);
    // Signals the close event and waits until the thread has ended.
    ~TRxThread();
    TRxThread(const TRxThread&) = delete;
    TRxThread& operator=(const TRxThread&) = delete;

    // False when the close event could not be created.
    bool HasCloseEvent() const { return port_.Can_Wait(); }
    // Starts the thread; false when it cannot be created.
    bool Start();
    // Tells the thread to stop and waits for it. Safe to call twice.
    void Stop();
    // The main thread's, after it took a block's bytes off `line.unhandled`:
    // wakes the thread if it waits for room.
    void Room();

private:
    void Execute() noexcept;
    bool ReadAvailable(std::size_t& have, std::optional<TRxSendStamp>& stamp);
    bool Post(std::size_t n, std::optional<TRxSendStamp> stamp, TRxBlockEvent::Clock::time_point readAt);
    bool Wait_For_Room();

    const int intervalMs_;
    QObject* const receiver_;
    const std::uint32_t generation_;
    const std::atomic<std::uint32_t>& sends_;
    TLine_State& line_;
    platform::Port& port_;
    std::mutex roomLock_;
    std::condition_variable room_;
    bool stopping_ = false;  // under roomLock_
    bool overrunPosted_ = false;
    std::thread thread_;
    std::array<std::uint8_t, kRxReadSize> buffer_{};
};

}  // namespace comms
