#pragma once
// The waits on a network port's socket, each beside a stop signal that ends
// it at once: the reader's wait for bytes, and the writer's, which queues
// what is to be sent and sends it from a thread of its own, so that nobody
// who queues ever waits on a peer that does not read. On POSIX a poll() on
// the socket and an eventfd; on Windows WSAEventSelect for reading and an
// overlapped WSASend for writing, each beside an event.

#include "platform/net/net_socket.h"
#include "platform/port.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace platform::net {

class Socket_Wait {
public:
    // The socket must stay open until the wait is gone.
    explicit Socket_Wait(Socket s);
    ~Socket_Wait();
    Socket_Wait(const Socket_Wait&) = delete;
    Socket_Wait& operator=(const Socket_Wait&) = delete;

    bool Ready() const;
    // Until the socket has bytes or is closed (Bytes: the read says which),
    // `timeoutMs` passes (Silence; -1 waits as long as it takes), or Stop().
    Port_Wake Wait(int timeoutMs);
    // What the socket holds now: the count, 0 when nothing, -1 when the
    // peer closed the connection and nothing is left, or it failed.
    long Receive(std::uint8_t* into, std::size_t room);
    // Ends every wait from now on; any thread, more than once.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Sends on a socket from a thread of its own, in the order queued.
class Socket_Writer {
public:
    // More than this waiting unsent is a peer that does not read: Queue
    // refuses it.
    static constexpr std::size_t kMax_Queued = 64 * 1024;

    explicit Socket_Writer(Socket s);
    // Stops the thread (a send waiting on the peer ends at once), then
    // hands what is still queued to the system if it takes it now.
    ~Socket_Writer();
    Socket_Writer(const Socket_Writer&) = delete;
    Socket_Writer& operator=(const Socket_Writer&) = delete;

    // Whether the thread and its stop signal could be made.
    bool Ready() const;
    // Queues `bytes` after everything queued before; never waits on the
    // peer. The number the bytes end at (for Flush); 0 when refused: the
    // writer has failed or stopped, or kMax_Queued would be passed.
    std::uint64_t Queue(std::span<const std::uint8_t> bytes);
    // Waits until every byte up to `end` (from Queue) has gone to the
    // system: false when the connection failed, the writer stopped, or
    // the peer took nothing for `stallMs`.
    bool Flush(std::uint64_t end, int stallMs);
    // Ends the writer's waits and a Flush in progress; any thread.
    void Stop();

    // The part each system does: sends what the socket takes of `data`,
    // sleeping while it takes nothing; the count sent, 0 when Wake() came
    // first, -1 when the connection failed.
    class Sender;

private:
    void Run() noexcept;

    std::unique_ptr<Sender> sender_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> queued_;  // not yet taken by the thread
    std::vector<std::uint8_t> sending_;  // the thread's, and what it has not sent of it
    std::size_t sendingFrom_ = 0;
    std::uint64_t queuedEnd_ = 0;  // bytes ever queued
    std::uint64_t sentEnd_ = 0;    // bytes ever sent
    bool stopped_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace platform::net
