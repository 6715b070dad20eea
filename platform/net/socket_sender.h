#pragma once
// Each system's sending for Socket_Writer (see socket_wait.h).

#include "platform/net/socket_wait.h"

#include <cstdint>
#include <span>

namespace platform::net {

class Socket_Writer::Sender {
public:
    explicit Sender(Socket s);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    bool Ready() const;
    // What the socket takes of `data`, sleeping while it takes nothing: the
    // count sent, 0 when Wake() came first, -1 when the connection failed.
    long Send_Some(std::span<const std::uint8_t> data);
    // What the socket takes of `data` now, without waiting.
    void Send_Now(std::span<const std::uint8_t> data);
    // Ends a Send_Some in progress and every later one; any thread.
    void Wake();

private:
    Socket socket_;
    std::intptr_t wake_ = -1;  // an eventfd; on Windows a HANDLE of an event
#ifdef _WIN32
    std::intptr_t done_ = -1;  // the HANDLE of an overlapped send's event
#endif
};

}  // namespace platform::net
