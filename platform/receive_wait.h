#pragma once
// The waits of the serial component's threads on the line.
//
// Receive_Wait is the receive thread's: it sleeps until the port holds bytes,
// a time passes, or another thread asks it to stop, and reads what the port
// holds without ever blocking in the read. The other functions serve the
// main thread's frame gap: what the port still holds unread, and a sleep to
// an absolute time as exact as the system allows.
//
// On Windows the wait is an overlapped WaitCommEvent for received bytes and
// line errors beside a stop event; whatever ends it, the port's input queue
// decides whether bytes are there (under Wine the comm event also ends
// without reason every few milliseconds, and sometimes reports nothing for
// bytes that are queued).

#include "platform/port.h"
#include "platform/port_handle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class Receive_Wait {
public:
    // Prepares the wait on an open port; the port must stay open until the
    // wait is gone. Makes the stop signal; Ready() says whether it could.
    explicit Receive_Wait(Port_Handle port);
    ~Receive_Wait();
    Receive_Wait(const Receive_Wait&) = delete;
    Receive_Wait& operator=(const Receive_Wait&) = delete;

    bool Ready() const;

    using Wake = Port_Wake;
    // Waits at most `timeoutMs` milliseconds; -1 waits as long as it takes.
    Wake Wait(int timeoutMs);

    // Reads at most `room` bytes the port holds now: the count read, 0 when
    // it holds none, -1 when the port failed or hung up (the adapter is gone).
    long Read(std::uint8_t* into, std::size_t room);

    // Wakes the waiting thread for good; callable from any thread, and more
    // than once.
    void Stop();

    // For the waiting thread, once, before it waits: its timed waits end as
    // close to their time as the system allows (every reply waits out the
    // read interval, so a wake-up's slack would lengthen every exchange).
    static void Make_Timers_Exact_For_This_Thread();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The bytes the open port holds that no read has taken yet; 0 when it holds
// none or the system cannot say.
std::size_t Unread_Bytes(Port_Handle port);

// Sleeps until `due` as exactly as the system allows while the object lives;
// a signal may end a sleep early, so callers sleep in a loop on their clock.
class Exact_Sleep {
public:
    Exact_Sleep();
    ~Exact_Sleep();
    Exact_Sleep(const Exact_Sleep&) = delete;
    Exact_Sleep& operator=(const Exact_Sleep&) = delete;

    void Until(std::chrono::steady_clock::time_point due) const;

private:
    long previous_ = -1;
#ifdef _WIN32
    void* timer_ = nullptr;  // HANDLE of a waitable timer; null: Sleep() instead
#endif
};

}  // namespace platform
