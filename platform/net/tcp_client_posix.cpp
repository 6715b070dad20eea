#include "platform/net/tcp_client.h"
#include "platform/net/tcp_resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
void Tcp_Client::Connect(const std::string& host, std::uint16_t port, int timeout_ms)
{
    Disconnect();
    sockaddr_in addr{};
    if (!Resolve_IPv4(host, port, addr)) throw Tcp_Error("Host not found: " + host);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Tcp_Error(std::string("Socket Error: ") + std::strerror(errno));

    // Non-blocking connect, then poll for at most the time-out.
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, timeout_ms);
        if (rc == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err;
        } else {
            if (rc == 0) errno = ETIMEDOUT;
            rc = -1;
        }
    }
    if (rc != 0) {
        const int err = errno ? errno : ETIMEDOUT;
        ::close(fd);
        throw Tcp_Error(std::string("Socket Error: ") + std::strerror(err));
    }
    // Requests are small and go out as one block each.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    input_.clear();
}

void Tcp_Client::Disconnect()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    input_.clear();
}

void Tcp_Client::Write(std::span<const std::uint8_t> bytes)
{
    if (fd_ < 0) throw Tcp_Error("Not Connected");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer is not taking what we send: give it a while, then
            // give up rather than hold the window for good.
            pollfd p{fd_, POLLOUT, 0};
            int rc;
            do rc = ::poll(&p, 1, kWriteStallMs);
            while (rc < 0 && errno == EINTR);
            if (rc <= 0) {
                Disconnect();
                throw Tcp_Error(std::string("Socket Error: ") + std::strerror(rc == 0 ? ETIMEDOUT : errno));
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            const int err = errno;
            Disconnect();
            throw Tcp_Error(std::string("Socket Error: ") + std::strerror(err));
        }
    }
}

bool Tcp_Client::Drain_Socket()
{
    // One call takes at most kDrainLimit bytes, so a peer that sends without
    // pause cannot hold the main thread here; the rest waits in the socket.
    std::uint8_t buf[4096];
    for (std::size_t taken = 0; taken < kDrainLimit;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            input_.insert(input_.end(), buf, buf + n);
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;  // the peer closed
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

bool Tcp_Client::Check_For_Data_On_Source(int timeout_ms)
{
    if (fd_ < 0) return false;
    const std::size_t before = input_.size();
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    const bool open = Drain_Socket();
    const bool arrived = input_.size() > before;
    if (!open) {
        // Keep what came before the close for the caller; the link is gone.
        ::close(fd_);
        fd_ = -1;
    }
    return arrived;
}

void Tcp_Client::Discard_Input()
{
    if (fd_ >= 0 && !Drain_Socket()) {
        ::close(fd_);
        fd_ = -1;
    }
    input_.clear();
}

}  // namespace platform
