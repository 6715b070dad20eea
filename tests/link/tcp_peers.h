#pragma once
// Peers on loopback for the Modbus TCP master: libmodbus's own server (on
// IPv4 or IPv6), a scripted server that answers each request with bytes the
// test chooses, and a listener that never answers a connect.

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
#include <string>
#include <thread>
#include <vector>

namespace tcppeers {

inline std::uint16_t Local_Port(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// A socket bound to the loopback address of `family` on a port the system
// picks, listening with room for `backlog` waiting connections.
inline int Loopback_Listener(int family, int backlog)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&a);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_loopback;
        len = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&a);
        four->sin_family = AF_INET;
        four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *four;
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, backlog);
    return fd;
}

// A host that never answers a connect: a listener on 127.0.0.1 whose queue
// of connections is full, so the system drops further requests without a
// word, as a firewall or a powered-off unit does.
class Silent_Host {
public:
    Silent_Host() : listener_(Loopback_Listener(AF_INET, 0)), port_(Local_Port(listener_))
    {
        queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        ::connect(queued_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Silent_Host()
    {
        ::close(queued_);
        ::close(listener_);
    }
    Silent_Host(const Silent_Host&) = delete;
    Silent_Host& operator=(const Silent_Host&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    int listener_;
    std::uint16_t port_;
    int queued_ = -1;
};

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

// libmodbus serving the given holding registers of any unit on an ephemeral
// port of `node` (a loopback address, IPv4 or IPv6).
class Libmodbus_Server {
public:
    explicit Libmodbus_Server(std::vector<std::uint16_t> registers, const std::string& node = "127.0.0.1")
    {
        ctx_ = modbus_new_tcp_pi(node.c_str(), "0");
        map_ = modbus_mapping_new(0, 0, static_cast<int>(registers.size()), 0);
        for (std::size_t i = 0; i < registers.size(); ++i) map_->tab_registers[i] = registers[i];
        listener_ = modbus_tcp_pi_listen(ctx_, 1);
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
