// Peak resident memory while a network peer floods the port: a raw TCP
// server on loopback streams bytes as fast as it is let, while the main
// thread handles nothing for a while (a busy window, a long step) and then
// takes what came. Each round prints the resident memory's peak above the
// level just before the flood, and what the peer got sent meanwhile; the
// medians of the rounds come last.
#include "comms/kbrn_comms.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A /proc/self/status field in KiB (VmRSS, VmHWM).
long Status_KiB(const std::string& field)
{
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Resets the peak to what is resident now.
void Reset_Peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

class Streaming_Server {
public:
    Streaming_Server() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Streaming_Server()
    {
        done_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }
    std::uint64_t Sent() const { return sent_.load(); }

private:
    void Serve()
    {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        const std::vector<char> chunk(64 * 1024, 0x55);
        while (!done_) {
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent_ += static_cast<std::uint64_t>(n);
        }
        ::close(c);
    }

    int listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

struct Round {
    double peakMiB;
    double sentMiB;
};

Round One_Round(std::chrono::seconds busy)
{
    Streaming_Server server;
    const std::string url = "socket://127.0.0.1:" + std::to_string(server.Port());
    comms::TKbrnComms port;
    port.pPortName = url;
    port.pBaudRate = 115200;
    Reset_Peak();
    const long before = Status_KiB("VmRSS");
    if (!port.OpenComm()) std::fprintf(stderr, "flood_bench: the port did not open\n");
    // The main thread busy: nothing handled.
    std::this_thread::sleep_for(busy);
    // Then it takes what came for as long again.
    const auto until = std::chrono::steady_clock::now() + busy;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long peak = Status_KiB("VmHWM");
    const std::uint64_t sent = server.Sent();
    port.CloseComm();
    return {static_cast<double>(peak - before) / 1024.0, static_cast<double>(sent) / (1024.0 * 1024.0)};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::chrono::seconds busy{argc > 2 ? std::max(1, std::atoi(argv[2])) : 5};
    std::vector<double> peaks, sent;
    for (int i = 0; i < rounds; ++i) {
        const Round r = One_Round(busy);
        std::printf("round %d: peak resident +%.1f MiB, the peer sent %.1f MiB in %lld s\n", i + 1, r.peakMiB,
                    r.sentMiB, static_cast<long long>(2 * busy.count()));
        peaks.push_back(r.peakMiB);
        sent.push_back(r.sentMiB);
    }
    std::printf("median: peak resident +%.1f MiB (spread %.1f to %.1f), the peer sent %.1f MiB\n", Median(peaks),
                *std::min_element(peaks.begin(), peaks.end()), *std::max_element(peaks.begin(), peaks.end()),
                Median(sent));
    return 0;
}
