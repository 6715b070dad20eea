#pragma once
// A blocking TCP client, as the Modbus TCP master needs one: connect with a
// time-out, write a request as one block, wait for data with a time-out,
// the number of bytes received and not yet taken, and take them.
//
// Received bytes are moved from the socket into the client's own input
// buffer when the client waits for data, so that a wait for more bytes
// sleeps in poll() instead of returning at once for bytes already there.
// The same code on every system, over the sockets of net_socket.h.

#include "platform/net/net_socket.h"

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class Tcp_Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Tcp_Client {
public:
    Tcp_Client() = default;
    ~Tcp_Client();
    Tcp_Client(const Tcp_Client&) = delete;
    Tcp_Client& operator=(const Tcp_Client&) = delete;

    // Connects to host (a name, an IPv4 address, or an IPv6 address bare
    // or in brackets: "::1", "[::1]") and port within timeout_ms, the name
    // look-up included, trying each address the name has in turn. Throws
    // Tcp_Error when it cannot: "Host not found: " and the host, or "Socket
    // Error: " and why.
    //
    // On the thread of a Qt application the look-up and the connect run on
    // a thread of their own while this one goes on handling its events, so
    // that a window never freezes on the network; `stopped` is asked after
    // each event, and when it says so (or Disconnect is called meanwhile)
    // the connect ends at once with "Socket Error: Stopped". A look-up the
    // resolver holds longer than the time-out is given up on and left to end
    // on its own. Elsewhere (no application, another thread) the connect
    // runs on the calling thread.
    void Connect(const std::string& host, std::uint16_t port, int timeout_ms,
                 const std::function<bool()>& stopped = {});
    bool Connected() const { return fd_ != kNo_Socket; }
    void Disconnect();

    // Sends all of `bytes`. Throws Tcp_Error when not connected, when the
    // connection fails, or when the peer takes nothing for 3 s.
    void Write(std::span<const std::uint8_t> bytes);

    // Waits up to timeout_ms for bytes from the peer and moves every byte
    // then available into the input buffer. True when bytes arrived; false
    // on time-out, or when the peer closed the connection (then the client
    // is disconnected).
    bool Check_For_Data_On_Source(int timeout_ms);

    std::size_t Input_Size() const { return input_.size(); }
    // The bytes received and not yet taken, left in place.
    std::span<const std::uint8_t> Input() const { return input_; }
    // Takes up to n bytes from the front of the input buffer.
    std::vector<std::uint8_t> Read_Bytes(std::size_t n);
    // Drops every byte received so far, buffered or still in the socket.
    void Discard_Input();

private:
    static constexpr int kWriteStallMs = 3000;           // a peer that takes nothing this long is gone
    static constexpr std::size_t kDrainLimit = 65536;  // bytes taken from the socket per wait
    bool Drain_Socket();  // false when the peer has closed
    using Socket = net::Socket;
    static constexpr Socket kNo_Socket = net::kNo_Socket;
    Socket fd_ = kNo_Socket;
    std::vector<std::uint8_t> input_;
    bool connecting_ = false;  // a Connect handles events: no second one meanwhile
    bool dropped_ = false;     // Disconnect was called while connecting
};

}  // namespace platform
