#include "bench/line_replay.h"

#include <fcntl.h>
#include <poll.h>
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
#include <sstream>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRead_Interval_Ms = 10;
// A pause this much longer than the read interval was one of the run's
// prescribed waits: the replay keeps a short one, since the unit's answers
// do not depend on time.
constexpr double kPrescribed_Above_Ms = 5;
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
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, kReply_Limit_Ms);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    // Waits up to `timeoutMs` for bytes and reads what is there: the count
    // read (0 at the time-out), -1 when the line failed.
    long Read(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0) return errno == EINTR ? 0 : -1;
        if (r == 0) return 0;
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        return n == 0 ? -1 : static_cast<long>(n);
    }

private:
    int fd_;
    std::array<std::uint8_t, 4096> buffer_{};
};

}  // namespace

std::optional<Line_Latency> Replay_Line(const std::string& recordPath, const Replay_Options& o)
{
    const auto record = Read_Record(recordPath);
    if (!record || record->empty()) {
        std::fprintf(stderr, "replay: no record of requests in %s\n", recordPath.c_str());
        return std::nullopt;
    }
    // Exact wake-ups, as the updater's receive thread has them.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    Sim_Process unit(o.simProgram, o.simOptions);
    Line line(unit.Line());
    if (!line.Open()) {
        std::fprintf(stderr, "replay: cannot open %s\n", unit.Line().c_str());
        return std::nullopt;
    }
    const auto wireMs = [&o](std::size_t bytes) { return static_cast<double>(bytes) * 10.0 * 1000.0 / o.baud; };

    Line_Latency out;
    Clock::time_point quietSince = Clock::now();  // the end of the last silence, or the last unanswered write
    std::size_t index = 0;
    for (const Taken& t : *record) {
        ++index;
        if (t.pauseMs > kRead_Interval_Ms + kPrescribed_Above_Ms)
            Sleep_Until(quietSince + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double, std::milli>(std::min(t.pauseMs, kKept_Pause_Ms))));
        const auto written = Clock::now();
        if (!line.Write(t.wire)) {
            std::fprintf(stderr, "replay: the line failed at request %zu\n", index);
            return std::nullopt;
        }
        quietSince = written;
        if (t.replyBytes == 0) continue;
        // The reply is whole once the line has been silent for the read interval.
        std::size_t have = 0;
        for (;;) {
            const long n = line.Read(have < t.replyBytes ? kReply_Limit_Ms : kRead_Interval_Ms);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (have != t.replyBytes) {
            std::fprintf(stderr, "replay: request %zu: %zu reply bytes, the run had %zu\n", index, have, t.replyBytes);
            return std::nullopt;
        }
        quietSince = Clock::now();
        out.each.push_back(Ms_Since(written, quietSince) - wireMs(t.wire.size() + t.replyBytes) - kRead_Interval_Ms);
        out.ms += out.each.back();
        ++out.exchanges;
    }
    out.report = unit.Stop();
    for (const std::string& v : out.report.violations) {
        std::fprintf(stderr, "replay: the unit recorded: %s\n", v.c_str());
        return std::nullopt;
    }
    return out;
}

}  // namespace bench
