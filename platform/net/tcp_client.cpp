// The TCP client, the same on every system over the sockets of
// net_socket.h: the connect (look-up included) run aside while the window's
// events go on, and the input buffer.
#include "platform/net/tcp_client.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Room past the time-out for the connecting thread to say how it ended:
// its own connect ends at the time-out, so the wait rarely needs it.
constexpr std::chrono::milliseconds kAside_Slack{1000};

// "[::1]", as an address is written beside a port, is "::1" to the resolver.
std::string Bare_Host(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

int Ms_Until(Clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// What the look-up and the connect came to.
struct Attempt {
    bool found = false;  // the look-up gave an address
    net::Connected outcome = net::Connected::No_Answer;
    net::Socket socket = net::kNo_Socket;
};

Attempt Look_Up_And_Connect(const std::string& host, std::uint16_t port, Clock::time_point due,
                            const net::Stop_Signal* stop)
{
    Attempt a;
    const std::vector<net::Address> addresses = net::Look_Up(host, port);
    a.found = !addresses.empty();
    const int left = Ms_Until(due);
    if (a.found && left > 0) a.outcome = net::Connect_First(addresses, left, a.socket, nullptr, stop);
    return a;
}

// The connecting thread's state, shared with the waiting thread; the last
// of the two to let go of it frees it.
struct Aside {
    std::mutex lock;
    net::Stop_Signal stop;
    std::optional<Attempt> attempt;  // none when the attempt itself failed (out of memory)
    bool ended = false;
    bool waited = true;        // the waiting thread still takes the outcome
    QObject* waker = nullptr;  // lives while `waited`
};

enum class Waited { Ended, Stopped, Too_Long };

// Runs the look-up and the connect on a thread of their own while this
// thread handles its events, until they end, `stop()` says so (the thread
// is then stopped at once), or `giveUp` passes (a look-up the resolver
// holds: it is left to end on its own, and closes what it made).
Waited Connect_Aside(const std::string& host, std::uint16_t port, Clock::time_point due, Clock::time_point giveUp,
                     const std::function<bool()>& stop, std::optional<Attempt>& out)
{
    QObject waker;
    const auto aside = std::make_shared<Aside>();
    aside->waker = &waker;
    std::thread worker([aside, host, port, due] {
        std::optional<Attempt> a;
        try {
            a = Look_Up_And_Connect(host, port, due, &aside->stop);
        } catch (...) {
            // Out of memory: nothing made, and the wait ends now.
        }
        const std::lock_guard hold(aside->lock);
        aside->ended = true;
        if (!aside->waited) {
            if (a) net::Close(a->socket);
            return;
        }
        aside->attempt = a;
        QCoreApplication::postEvent(aside->waker, new QEvent(QEvent::User));
    });
    Waited how = Waited::Too_Long;
    QTimer wake;
    wake.setSingleShot(true);
    for (;;) {
        {
            const std::lock_guard hold(aside->lock);
            if (aside->ended) {
                how = Waited::Ended;
                break;
            }
        }
        if (stop()) {
            how = Waited::Stopped;
            break;
        }
        const int left = Ms_Until(giveUp);
        if (left == 0) break;
        if (!wake.isActive()) wake.start(left);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    aside->stop.Raise();
    bool ended = false;
    {
        const std::lock_guard hold(aside->lock);
        aside->waited = false;
        ended = aside->ended;
        out = std::move(aside->attempt);
    }
    // A connect ends at once on the stop; only a look-up can hold the thread.
    if (ended) worker.join();
    else worker.detach();
    // Ended just as the time ran out: its outcome stands.
    if (ended && how == Waited::Too_Long) how = Waited::Ended;
    return how;
}

}  // namespace

Tcp_Client::~Tcp_Client()
{
    Disconnect();
}

void Tcp_Client::Connect(const std::string& host, std::uint16_t port, int timeout_ms,
                         const std::function<bool()>& stopped)
{
    if (connecting_) throw Tcp_Error("Socket Error: Already connecting");
    Disconnect();
    const std::string bare = Bare_Host(host);
    const auto due = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    std::optional<Attempt> attempt;
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        attempt = Look_Up_And_Connect(bare, port, due, nullptr);
    } else {
        connecting_ = true;
        dropped_ = false;
        struct Connecting_Ends {
            bool& connecting;
            ~Connecting_Ends() { connecting = false; }
        } const connectingEnds{connecting_};
        Waited how = Waited::Too_Long;
        try {
            how = Connect_Aside(bare, port, due, due + kAside_Slack,
                                [this, &stopped] { return dropped_ || (stopped && stopped()); }, attempt);
        } catch (const std::system_error& e) {
            throw Tcp_Error(std::string("Socket Error: ") + e.what());  // no thread to run it on
        }
        if (how == Waited::Stopped) {
            if (attempt) net::Close(attempt->socket);
            throw Tcp_Error("Socket Error: Stopped");
        }
        // Only a resolver that never answered holds the attempt this long.
        if (how == Waited::Too_Long) throw Tcp_Error("Host not found: " + host);
    }
    if (!attempt) throw Tcp_Error("Socket Error: Out of memory");
    if (!attempt->found) throw Tcp_Error("Host not found: " + host);
    switch (attempt->outcome) {
    case net::Connected::Ok:
        fd_ = attempt->socket;
        input_.clear();
        return;
    case net::Connected::Refused: throw Tcp_Error("Socket Error: Connection refused");
    case net::Connected::No_Answer: throw Tcp_Error("Socket Error: Connection timed out");
    case net::Connected::Failed: break;
    }
    throw Tcp_Error("Socket Error: Cannot connect");
}

void Tcp_Client::Disconnect()
{
    if (connecting_) dropped_ = true;
    net::Close(fd_);
    fd_ = kNo_Socket;
    input_.clear();
}

void Tcp_Client::Write(std::span<const std::uint8_t> bytes)
{
    if (fd_ == kNo_Socket) throw Tcp_Error("Not Connected");
    // A peer that takes nothing for a while is given up on rather than
    // holding the window for good.
    if (!net::Send_All(fd_, bytes.data(), bytes.size(), kWriteStallMs)) {
        Disconnect();
        throw Tcp_Error("Socket Error: The connection failed or the peer took nothing");
    }
}

bool Tcp_Client::Drain_Socket()
{
    // One call takes at most kDrainLimit bytes, so a peer that sends without
    // pause cannot hold the main thread here; the rest waits in the socket.
    std::uint8_t buf[4096];
    for (std::size_t taken = 0; taken < kDrainLimit;) {
        const long n = net::Receive(fd_, buf, sizeof buf);
        if (n < 0) return false;  // the peer closed, or the connection failed
        if (n == 0) return true;  // nothing more for now
        input_.insert(input_.end(), buf, buf + n);
        taken += static_cast<std::size_t>(n);
    }
    return true;
}

bool Tcp_Client::Check_For_Data_On_Source(int timeout_ms)
{
    if (fd_ == kNo_Socket) return false;
    const std::size_t before = input_.size();
    if (net::Wait_Readable(fd_, std::max(timeout_ms, 0)) <= 0) return false;
    const bool open = Drain_Socket();
    const bool arrived = input_.size() > before;
    if (!open) {
        // Keep what came before the close for the caller; the link is gone.
        net::Close(fd_);
        fd_ = kNo_Socket;
    }
    return arrived;
}

void Tcp_Client::Discard_Input()
{
    if (fd_ != kNo_Socket && !Drain_Socket()) {
        net::Close(fd_);
        fd_ = kNo_Socket;
    }
    input_.clear();
}

std::vector<std::uint8_t> Tcp_Client::Read_Bytes(std::size_t n)
{
    n = std::min(n, input_.size());
    std::vector<std::uint8_t> out(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace platform
