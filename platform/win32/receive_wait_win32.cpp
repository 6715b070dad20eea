// The receive thread's wait on a COM port: one overlapped WaitCommEvent for
// received bytes and line errors, beside a stop event. The comm event only
// says that something happened; the input queue (ClearCommError) says
// whether bytes are there.
//
// Under Wine the comm event is a thread of Wine's that looks at the port
// every millisecond. On a pseudo-terminal (no modem lines) it gives up at its
// first look, so the wait ends with ERROR_OPERATION_ABORTED and an empty mask
// a millisecond or so after it starts, whether bytes are queued or not: the
// queue decides. That thread may even end the wait before WaitCommEvent has
// returned, if this thread is held up in between; WaitCommEvent then marks
// the ended wait pending again, and its event is set while its result still
// says ERROR_IO_INCOMPLETE. Wine sets the event last, so that wait is over
// too; on Windows the result is always final once the event is set.
#include "platform/receive_wait.h"

#include <windows.h>

#include <algorithm>

namespace platform {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002  // Windows 10 1803 and later
#endif

// A read of what the driver holds completes at once (the port's read
// interval time-out is MAXDWORD); one that does not within this is a driver
// that has failed.
constexpr DWORD kRead_Limit_Ms = 1000;
// A cancelled comm event wait ends at once on a working driver; the
// OVERLAPPED it uses may only go once it has.
constexpr DWORD kCancel_Limit_Ms = 2000;
// After a comm event wait that ended at once, or within this of its start,
// with nothing queued, the next one starts after this pause, so that a driver
// that keeps ending them at once is not asked again and again without a
// pause.
constexpr DWORD kRetry_Pause_Ms = 1;
// A purge of the receive side aborts the one read under way, and the next
// read finds the queue empty or takes bytes; a read that is aborted again
// with nothing taken in between is a port that has failed.
constexpr int kAborted_Reads_Limit = 2;

enum class Started { Pending, Ended, Failed };

// The input queue's byte count; false when the port has failed.
bool Input_Queued(HANDLE port, DWORD& queued)
{
    COMSTAT status{};
    DWORD errors = 0;
    if (!::ClearCommError(port, &errors, &status)) return false;
    queued = status.cbInQue;
    return true;
}

}  // namespace

struct Receive_Wait::Impl {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;       // manual reset: once set, every wait ends
    HANDLE commEvent = nullptr;  // the comm event wait's completion
    HANDLE readEvent = nullptr;  // a read's completion
    OVERLAPPED waitOv{};
    DWORD mask = 0;
    bool pending = false;  // a WaitCommEvent is in progress on waitOv
    bool failed = false;   // the port failed: the next read says so
    bool masked = false;   // the port took the event mask
    std::chrono::steady_clock::time_point started;  // of the latest comm event wait
    int abortedReads = 0;  // reads aborted in a row, with no bytes taken in between

    Started Start()
    {
        started = std::chrono::steady_clock::now();
        ::ResetEvent(commEvent);
        waitOv = OVERLAPPED{};
        waitOv.hEvent = commEvent;
        mask = 0;
        if (::WaitCommEvent(port, &mask, &waitOv)) return Started::Ended;
        switch (::GetLastError()) {
        case ERROR_IO_PENDING: pending = true; return Started::Pending;
        case ERROR_OPERATION_ABORTED: return Started::Ended;
        default: return Started::Failed;
        }
    }

    // A read the driver aborted: a purge of the receive side aborts the one
    // in progress (the bytes are gone on purpose, and the port is fine); the
    // same again before a read took bytes is a port that has failed.
    long Aborted_Read()
    {
        if (++abortedReads < kAborted_Reads_Limit) return 0;
        failed = true;
        return -1;
    }

    // Ends a pending comm event wait before its OVERLAPPED goes; false when
    // the driver would not end it.
    bool Cancel()
    {
        if (!pending) return true;
        ::CancelIoEx(port, &waitOv);
        if (::WaitForSingleObject(commEvent, kCancel_Limit_Ms) != WAIT_OBJECT_0) {
            // Setting the mask ends a pending wait on every driver.
            ::SetCommMask(port, EV_RXCHAR | EV_ERR);
            if (::WaitForSingleObject(commEvent, kCancel_Limit_Ms) != WAIT_OBJECT_0) return false;
        }
        DWORD ignored = 0;
        ::GetOverlappedResult(port, &waitOv, &ignored, FALSE);
        pending = false;
        return true;
    }
};

Receive_Wait::Receive_Wait(Port_Handle port) : impl_(std::make_unique<Impl>())
{
    Impl& w = *impl_;
    w.port = port;
    w.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.commEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.masked = ::SetCommMask(port, EV_RXCHAR | EV_ERR) != 0;
}

Receive_Wait::~Receive_Wait()
{
    Impl& w = *impl_;
    if (!w.Cancel()) {
        // The driver still owns the OVERLAPPED and its event: they stay
        // allocated for good rather than be written to after they are freed.
        impl_.release();
        return;
    }
    for (HANDLE h : {w.stop, w.commEvent, w.readEvent})
        if (h != nullptr) ::CloseHandle(h);
}

bool Receive_Wait::Ready() const
{
    const Impl& w = *impl_;
    return w.stop != nullptr && w.commEvent != nullptr && w.readEvent != nullptr && w.masked;
}

Receive_Wait::Wake Receive_Wait::Wait(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    Impl& w = *impl_;
    if (!Ready()) return Wake::Stop;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // Milliseconds to the deadline, rounded up: a wait never ends early.
    const auto remaining = [&]() -> DWORD {
        if (timeoutMs < 0) return INFINITE;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<DWORD>(left) : 0;
    };
    // Every failure of the port (of a wait's start or end, of the look at its
    // queue) ends the wait as bytes, and the read that follows says the port
    // failed: whatever error the driver gives, the port is gone then. Only the
    // ends of a wait that Wine gives an idle port (cancelled, or marked
    // pending again, see above) leave the queue to decide.
    bool pause = false;  // the latest wait ended at once: pause before the next
    for (;;) {
        if (::WaitForSingleObject(w.stop, 0) == WAIT_OBJECT_0) return Wake::Stop;
        // The comm event wait starts before the queue is looked at, so that a
        // byte that comes in between ends it.
        if (!w.pending && !pause) {
            switch (w.Start()) {
            case Started::Pending: break;
            case Started::Ended: pause = true; break;
            case Started::Failed: w.failed = true; return Wake::Bytes;
            }
        }
        DWORD queued = 0;
        if (!Input_Queued(w.port, queued)) {
            w.failed = true;
            return Wake::Bytes;
        }
        if (queued > 0) return Wake::Bytes;  // a pending wait stays for the next call
        const DWORD left = remaining();
        if (pause) {
            pause = false;
            if (left == 0) return Wake::Silence;
            if (::WaitForSingleObject(w.stop, std::min(left, kRetry_Pause_Ms)) == WAIT_OBJECT_0) return Wake::Stop;
            continue;
        }
        const HANDLE handles[2] = {w.stop, w.commEvent};
        switch (::WaitForMultipleObjects(2, handles, FALSE, left)) {
        case WAIT_OBJECT_0: return Wake::Stop;
        case WAIT_OBJECT_0 + 1: {
            w.pending = false;
            // Set mask, empty mask, cancelled or still marked pending (both
            // Wine, see above): the queue decides.
            DWORD ignored = 0;
            if (!::GetOverlappedResult(w.port, &w.waitOv, &ignored, FALSE)) {
                const DWORD error = ::GetLastError();
                if (error != ERROR_OPERATION_ABORTED && error != ERROR_IO_INCOMPLETE) {
                    w.failed = true;
                    return Wake::Bytes;
                }
            }
            pause = Clock::now() - w.started < std::chrono::milliseconds(kRetry_Pause_Ms);
            continue;
        }
        case WAIT_TIMEOUT:
            // A byte whose comm event the driver has not reported yet is
            // still a byte.
            if (!Input_Queued(w.port, queued)) {
                w.failed = true;
                return Wake::Bytes;
            }
            return queued > 0 ? Wake::Bytes : Wake::Silence;
        default:
            // The handles cannot be waited on.
            w.failed = true;
            return Wake::Stop;
        }
    }
}

long Receive_Wait::Read(std::uint8_t* into, std::size_t room)
{
    Impl& w = *impl_;
    DWORD queued = 0;
    if (w.failed || !Input_Queued(w.port, queued)) return -1;
    const auto want = static_cast<DWORD>(std::min<std::size_t>({queued, room, 1U << 20}));
    if (want == 0) return 0;
    OVERLAPPED ov{};
    ov.hEvent = w.readEvent;
    ::ResetEvent(w.readEvent);
    if (!::ReadFile(w.port, into, want, nullptr, &ov)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_OPERATION_ABORTED) return w.Aborted_Read();
        if (error != ERROR_IO_PENDING) return -1;
        if (::WaitForSingleObject(w.readEvent, kRead_Limit_Ms) != WAIT_OBJECT_0) {
            ::CancelIoEx(w.port, &ov);
            DWORD ignored = 0;
            ::GetOverlappedResult(w.port, &ov, &ignored, TRUE);
            return -1;
        }
    }
    DWORD got = 0;
    if (!::GetOverlappedResult(w.port, &ov, &got, FALSE))
        return ::GetLastError() == ERROR_OPERATION_ABORTED ? w.Aborted_Read() : -1;
    if (got > 0) w.abortedReads = 0;
    return static_cast<long>(got);
}

void Receive_Wait::Stop()
{
    if (impl_->stop != nullptr) ::SetEvent(impl_->stop);
}

void Receive_Wait::Make_Timers_Exact_For_This_Thread()
{
    // The system timer runs at 1 ms for the whole process while a port is
    // open (SerialPort::Open): nothing is set per thread on Windows.
}

std::size_t Unread_Bytes(Port_Handle port)
{
    DWORD queued = 0;
    return Input_Queued(port, queued) ? queued : 0;
}

// A high-resolution waitable timer ends within a fraction of a millisecond of
// its time; an ordinary one, or Sleep(), at the next tick of the system timer,
// which runs at 1 ms while the sleep object lives.
Exact_Sleep::Exact_Sleep() : previous_(::timeBeginPeriod(1) == TIMERR_NOERROR ? 1 : -1)
{
    timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer_ == nullptr) timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

Exact_Sleep::~Exact_Sleep()
{
    if (timer_ != nullptr) ::CloseHandle(timer_);
    if (previous_ > 0) ::timeEndPeriod(1);
}

void Exact_Sleep::Until(std::chrono::steady_clock::time_point due) const
{
    const auto left = due - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const auto ticks = std::max<long long>(std::chrono::ceil<std::chrono::nanoseconds>(left).count() / 100, 1);
    LARGE_INTEGER relative{};
    relative.QuadPart = -ticks;  // negative: relative, in 100 ns units
    if (timer_ != nullptr && ::SetWaitableTimer(timer_, &relative, 0, nullptr, nullptr, FALSE)) {
        // Bounded: a timer that does not fire cannot hold the caller.
        ::WaitForSingleObject(timer_, static_cast<DWORD>(ms) + 100);
        return;
    }
    ::Sleep(static_cast<DWORD>(ms));
}

}  // namespace platform
