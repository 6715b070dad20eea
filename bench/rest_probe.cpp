// How this machine wakes after a rest: a virtual unit on its own thread,
// its wire emulated at 115200 baud, and one thread that sends it
// identification reads (8 bytes out, 9 back) and waits a set rest after each
// reply before the next request. Each exchange is timed from its write to
// the read of the reply's last byte, less the wire time of both frames:
// what is left is the unit's thread, the pseudo-terminal and one reader's
// wake-up, with no updater at all.
//
// The 1.75 ms rest (the faster turnaround's frame gap) is the baseline; the
// others (about a long request's wire time, the design's read interval) are
// printed against it. On a virtual machine whose processors halt when every
// thread sleeps, a share of the exchanges can come back about 3 ms late, in
// phases that come and go with the host's load: run it beside a whole-run
// benchmark to see what the machine was doing.
//
// Usage: rest_probe [exchanges per rest, default 2000]
#include "sim/virtual_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 8> kRequest{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD};
constexpr std::size_t kReply_Bytes = 9;
constexpr double kWire_Ms = (kRequest.size() + kReply_Bytes) * 10.0 * 1000.0 / 115200;

struct Figures {
    double mean = 0;
    double median = 0;
    double p90 = 0;
    double lateShare = 0;  // exchanges more than 1 ms above their wire time
};

// One series against a fresh unit; nullopt when the line failed.
std::optional<Figures> Series(double restMs, int count)
{
    sim::UnitOptions o;
    o.emulateWire = true;
    o.baud = 115200;
    sim::VirtualUnit unit(o);
    unit.start();
    const int fd = ::open(unit.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&tio, B115200);
    ::tcsetattr(fd, TCSANOW, &tio);

    std::vector<double> above;
    std::array<std::uint8_t, 256> buf{};
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const auto written = Clock::now();
        ok = ::write(fd, kRequest.data(), kRequest.size()) == static_cast<ssize_t>(kRequest.size());
        std::size_t have = 0;
        Clock::time_point last{};
        while (ok && have < kReply_Bytes) {
            pollfd p{fd, POLLIN, 0};
            ok = ::poll(&p, 1, 1000) == 1;
            const ssize_t n = ok ? ::read(fd, buf.data(), buf.size()) : -1;
            if (n > 0) {
                have += static_cast<std::size_t>(n);
                last = Clock::now();
            }
        }
        if (!ok) break;
        above.push_back(std::chrono::duration<double, std::milli>(last - written).count() - kWire_Ms);
        const auto ns = static_cast<long>(restMs * 1e6) -
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - last).count();
        if (ns > 0) {
            const timespec t{ns / 1'000'000'000, ns % 1'000'000'000};
            ::ppoll(nullptr, 0, &t, nullptr);
        }
    }
    ::close(fd);
    unit.stop();
    if (!ok || above.empty()) return std::nullopt;
    Figures f;
    for (const double a : above) {
        f.mean += a;
        if (a > 1.0) f.lateShare += 1;
    }
    f.mean /= static_cast<double>(above.size());
    f.lateShare /= static_cast<double>(above.size());
    std::sort(above.begin(), above.end());
    f.median = above[above.size() / 2];
    f.p90 = above[above.size() * 9 / 10];
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    // The updater's own waits run with 1 us of timer slack; so do these.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const double rests[] = {1.75, 5.0, 10.0};
    std::optional<Figures> baseline;
    std::printf("identification reads at 115200 baud, %d per rest; ms above the wire time\n\n", count);
    std::printf("  %8s %8s %8s %8s %10s %12s\n", "rest ms", "mean", "median", "p90", "> 1 ms", "mean / 1.75");
    for (const double rest : rests) {
        const auto f = Series(rest, count);
        if (!f) {
            std::fprintf(stderr, "rest_probe: the line failed\n");
            return 1;
        }
        if (!baseline) baseline = f;
        std::printf("  %8.2f %8.3f %8.3f %8.3f %9.1f%% %12.2f\n", rest, f->mean, f->median, f->p90, f->lateShare * 100,
                    f->mean / std::max(baseline->mean, 1e-6));
    }
    return 0;
}
