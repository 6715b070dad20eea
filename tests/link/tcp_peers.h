#pragma once
// Peers on 127.0.0.1 for the Modbus TCP master: libmodbus's own server, and
// a scripted server that answers each request with bytes the test chooses.

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace tcppeers {

inline std::uint16_t Local_Port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A loopback port that nobody listens on (taken and given back at once).
inline std::uint16_t Unused_Port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::uint16_t port = Local_Port(fd);
    ::close(fd);
    return port;
}

// Waits for a connection on `listener` for at most `ms`, so a peer thread
// never hangs when a test fails before it connects.
inline int Accept_Within(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept(listener, nullptr, nullptr);
}

// libmodbus serving holding registers 0..19 of any unit on an ephemeral port.
class Libmodbus_Server {
public:
    explicit Libmodbus_Server(std::vector<std::uint16_t> registers)
    {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        map_ = modbus_mapping_new(0, 0, static_cast<int>(registers.size()), 0);
        for (std::size_t i = 0; i < registers.size(); ++i) map_->tab_registers[i] = registers[i];
        listener_ = modbus_tcp_listen(ctx_, 1);
        port_ = Local_Port(listener_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Libmodbus_Server()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    std::uint16_t Port() const { return port_; }
    std::uint16_t Register(int i) const { return map_->tab_registers[i]; }

private:
    void Serve()
    {
        const int fd = Accept_Within(listener_, 5000);
        if (fd < 0) return;
        modbus_set_socket(ctx_, fd);
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int n = modbus_receive(ctx_, query);
            if (n > 0) modbus_reply(ctx_, query, n, map_);
            else if (n < 0) break;
        }
        ::close(fd);
    }
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers each request it reads with what `answer` returns: a list of
// pieces, each sent after its delay. An empty list stays silent.
struct Piece {
    std::vector<std::uint8_t> bytes;
    int delay_ms = 0;
};
using Script = std::function<std::vector<Piece>(const std::vector<std::uint8_t>& request)>;

class Scripted_Server {
public:
    explicit Scripted_Server(Script answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        port_ = Local_Port(listener_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Scripted_Server()
    {
        Stop();
        ::close(listener_);
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t Port() const { return port_; }
    std::vector<std::vector<std::uint8_t>> requests;  // read only after Stop()

private:
    void Serve()
    {
        const int fd = Accept_Within(listener_, 5000);
        if (fd < 0) return;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            std::uint8_t buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            requests.emplace_back(buf, buf + n);
            for (const Piece& piece : answer_(requests.back())) {
                if (piece.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delay_ms));
                ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }
    Script answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tcppeers
