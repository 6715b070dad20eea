#include "bench/line_replay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRead_Interval_Ms = 10;
constexpr double kFrame_Gap_Ms = 1.75;
// A pause this much longer than the master's own wait after a reply was one
// of the run's prescribed waits (or a status poll's pace): the replay keeps a
// short one, since the unit's answers do not depend on time.
constexpr double kPrescribed_Above_Ms = 3;
constexpr double kKept_Pause_Ms = 20;
constexpr int kReply_Limit_Ms = 2000;

struct Taken {
    double pauseMs = 0;
    std::vector<std::uint8_t> wire;
    std::size_t replyBytes = 0;
};

std::optional<std::vector<Taken>> Read_Record(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::vector<Taken> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Taken t;
        std::string hex;
        if (!(fields >> t.pauseMs >> hex >> t.replyBytes) || hex.size() % 2 != 0 ||
            hex.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            return std::nullopt;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            t.wire.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(t));
    }
    return out;
}

double Ms_Since(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void Sleep_Until(Clock::time_point t)
{
    for (;;) {
        const auto left = t - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        ::ppoll(nullptr, 0, &ts, nullptr);
    }
}

// The master's end of the line, raw at 115200 baud as the unit expects it.
class Line {
public:
    explicit Line(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios tio{};
        if (fd_ < 0 || ::tcgetattr(fd_, &tio) != 0) return;
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetspeed(&tio, B115200);
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Line()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool Open() const { return fd_ >= 0; }

    bool Write(const std::vector<std::uint8_t>& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // A line that takes nothing for that long is stuck: give up.
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, kReply_Limit_Ms) == 0) return false;
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    int Fd() const { return fd_; }

private:
    int fd_;
};

void Signal(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

// The design's receive side, bare: a thread that wakes on the line, reads
// what it holds and, at the design's pace, sleeps out the read interval's
// silence (with an interval of 0, hands on what it read at once), then wakes
// the master's thread through an eventfd. Owns its descriptors and its thread.
class Receiver {
public:
    Receiver(int lineFd, int intervalMs)
        : lineFd_(lineFd), intervalMs_(intervalMs), closeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          doneFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (closeFd_ >= 0 && doneFd_ >= 0) thread_ = std::thread([this] { Run(); });
    }
    ~Receiver()
    {
        if (thread_.joinable()) {
            Signal(closeFd_);
            thread_.join();
        }
        for (const int fd : {closeFd_, doneFd_})
            if (fd >= 0) ::close(fd);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool Running() const { return thread_.joinable(); }

    struct Handed {
        std::size_t total;             // bytes handed on since the start
        Clock::time_point lastReadAt;  // when the last of them was read
    };

    // Waits for the next hand-over; nullopt when none came within `limitMs`.
    std::optional<Handed> Next(int limitMs) const
    {
        pollfd p{doneFd_, POLLIN, 0};
        if (::poll(&p, 1, limitMs) != 1) return std::nullopt;
        std::uint64_t count = 0;
        if (::read(doneFd_, &count, sizeof count) != sizeof count) return std::nullopt;
        std::lock_guard lock(mutex_);
        return handed_;
    }

private:
    void Run()
    {
        ::prctl(PR_SET_TIMERSLACK, 1UL);
        pollfd fds[2] = {{closeFd_, POLLIN, 0}, {lineFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) return;
            std::size_t have = 0;
            Clock::time_point readAt{};
            for (;;) {
                const ssize_t n = ::read(lineFd_, buffer_.data(), buffer_.size());
                if (n > 0) {
                    have += static_cast<std::size_t>(n);
                    readAt = Clock::now();
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // the line is gone
                const int r = ::poll(fds, 2, intervalMs_);
                if (r < 0 || fds[0].revents != 0) return;
                if (r == 0) break;
            }
            if (have == 0) continue;
            {
                std::lock_guard lock(mutex_);
                handed_.total += have;
                handed_.lastReadAt = readAt;
            }
            Signal(doneFd_);
        }
    }

    int lineFd_;
    int intervalMs_;
    int closeFd_;
    int doneFd_;
    std::array<std::uint8_t, 4096> buffer_{};
    mutable std::mutex mutex_;
    Handed handed_{0, {}};
    std::thread thread_;
};

}  // namespace

std::optional<Line_Latency> Replay_Line(const std::string& recordPath, const Replay_Options& o)
{
    const auto record = Read_Record(recordPath);
    if (!record || record->empty()) {
        std::fprintf(stderr, "replay: no record of requests in %s\n", recordPath.c_str());
        return std::nullopt;
    }
    // Exact wake-ups for the frame gap, as the updater's own wait has them.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    Sim_Process unit(o.simProgram, o.simOptions);
    Line line(unit.Line());
    if (!line.Open()) {
        std::fprintf(stderr, "replay: cannot open %s\n", unit.Line().c_str());
        return std::nullopt;
    }
    Receiver receiver(line.Fd(), o.fast ? 0 : kRead_Interval_Ms);
    if (!receiver.Running()) return std::nullopt;
    const auto wireMs = [&o](std::size_t bytes) { return static_cast<double>(bytes) * 10.0 * 1000.0 / o.baud; };
    const auto after = [](Clock::time_point t, double ms) {
        return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    };
    const double ownWaitMs = o.fast ? kFrame_Gap_Ms : kRead_Interval_Ms;

    Line_Latency out;
    // The last reply's last byte read (fast) or the master woken with it,
    // or the last unanswered write.
    Clock::time_point quietSince = Clock::now();
    std::size_t handed = 0;
    std::size_t index = 0;
    for (const Taken& t : *record) {
        ++index;
        if (t.pauseMs > ownWaitMs + kPrescribed_Above_Ms)
            Sleep_Until(after(quietSince, std::min(t.pauseMs, kKept_Pause_Ms)));
        else if (o.fast)
            Sleep_Until(after(quietSince, kFrame_Gap_Ms));
        const auto written = Clock::now();
        if (!line.Write(t.wire)) {
            std::fprintf(stderr, "replay: the line failed at request %zu\n", index);
            return std::nullopt;
        }
        quietSince = written;
        if (t.replyBytes == 0) continue;
        // Fast, a reply may come in several hand-overs (the adapter's packets).
        std::optional<Receiver::Handed> h;
        while (!h || h->total - handed < t.replyBytes) {
            h = receiver.Next(kReply_Limit_Ms);
            if (!h) break;
        }
        if (!h || h->total - handed != t.replyBytes) {
            std::fprintf(stderr, "replay: request %zu: %zu reply bytes, the run had %zu\n", index,
                         h ? h->total - handed : 0, t.replyBytes);
            return std::nullopt;
        }
        handed = h->total;
        // Fast, the next request may leave a frame gap after the last byte
        // read; at the design's pace, once the master's thread has the reply.
        quietSince = o.fast ? h->lastReadAt : Clock::now();
        out.ms += Ms_Since(written, quietSince) - wireMs(t.wire.size() + t.replyBytes) -
                  (o.fast ? 0.0 : kRead_Interval_Ms);
        ++out.exchanges;
    }
    out.report = unit.Stop();
    out.ms -= out.report.Floor_Ms("adapterMs");
    for (const std::string& v : out.report.violations) {
        std::fprintf(stderr, "replay: the unit recorded: %s\n", v.c_str());
        return std::nullopt;
    }
    return out;
}

}  // namespace bench
