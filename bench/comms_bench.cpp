// Serial communications benchmark.
//
// (a) Receive-condition engine: bytes per second through the Modbus master's
//     two reply forms under the feeding rule, against the updater's own CRC
//     (MB_Calc_CRC) over the same bytes, the per-byte work every Modbus reply
//     costs anyway.
// (b) Round trip of an 8-byte request and an 8-byte reply through the serial
//     component and a pseudo-terminal echo peer, with read intervals of 1 ms
//     and 10 ms, against a bare write/poll/read round trip on the same
//     pseudo-terminal. The overhead above the interval is what the component
//     adds; the updater's CPU time while it waits should be close to zero.
//
// Usage: comms_bench [round trips per interval, default 300]
#include "comms/kbrn_comms.h"
#include "bench/stats.h"
#include "link/modbus_frames.h"
#include "tests/comms/pty_fixture.h"

#include <QCoreApplication>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kSlave = 0x17;

void AddWriteReplyForms(comms::TRxCondition& set)
{
    const std::uint8_t start[] = {kSlave};
    const std::uint8_t normal[] = {0x06};
    const std::uint8_t exception[] = {0x86};
    set.PrepRxBuffNew();
    set.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, normal, comms::kAnyOf, 0, 1, 7);
    set.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, exception, comms::kAnyOf, 0, 1, 4);
}

void EngineThroughput()
{
    // Read replies of 10 registers: 25 bytes each, with a little noise before.
    std::vector<std::uint8_t> reply{0x00, kSlave, 0x03, 20};
    for (int i = 0; i < 20; ++i) reply.push_back(static_cast<std::uint8_t>(i * 7));
    reply.push_back(0xAA);
    reply.push_back(0xBB);
    const std::uint8_t start[] = {kSlave};
    const std::uint8_t normal[] = {0x03};
    const std::uint8_t exception[] = {0x83};
    comms::TRxCondition set;
    set.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, normal, comms::kAnyOf, 0, 1, 2 * 10 + 4);
    set.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, exception, comms::kAnyOf, 0, 1, 4);

    constexpr int kReplies = 400000;
    const double bytes = static_cast<double>(kReplies) * static_cast<double>(reply.size());
    volatile unsigned sink = 0;

    auto t0 = Clock::now();
    // The baseline is the updater's own CRC of a read reply, which every
    // reply costs anyway.
    const auto last = static_cast<std::uint16_t>(reply.size() - 1);
    for (int r = 0; r < kReplies; ++r) sink = sink + MB_Calc_CRC(reply, 0, last);
    const double crcS = std::chrono::duration<double>(Clock::now() - t0).count();

    int recognised = 0;
    t0 = Clock::now();
    for (int r = 0; r < kReplies; ++r) {
        set.PrepRxBuffResetFlags();
        std::int32_t startEnd = -1;
        for (const auto b : reply) comms::FeedByte(set, startEnd, b);
        recognised += set.CheckRxChars(1) ? 1 : 0;
    }
    const double engineS = std::chrono::duration<double>(Clock::now() - t0).count();

    std::printf("(a) condition engine: %.1f MB/s (%d of %d replies recognised)\n", bytes / engineS / 1e6,
                recognised, kReplies);
    std::printf("    baseline MB_Calc_CRC over the same bytes: %.1f MB/s\n", bytes / crcS / 1e6);
    std::printf("    ratio engine time / CRC time: %.2f\n\n", engineS / crcS);
}

// Echoes every byte the updater sends, as fast as it can, until stopped.
class EchoPeer {
public:
    explicit EchoPeer(int fd) : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { Run(); }) {}
    ~EchoPeer()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto w = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }
    std::atomic<bool> mute{false};
    std::atomic<double> cpu{0};

private:
    void Run()
    {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
        std::uint8_t buf[256];
        while (::poll(fds, 2, -1) > 0 && fds[0].revents == 0) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0 && !mute) {
                [[maybe_unused]] const auto w = ::write(fd_, buf, static_cast<std::size_t>(n));
            }
            cpu = bench::Cpu_Seconds(CLOCK_THREAD_CPUTIME_ID);
        }
    }
    int fd_;
    int stop_;
    std::thread thread_;
};

// False when a port did not open or a round trip failed: the figures are then worthless.
bool RoundTrips(int count)
{
    testsupport::PtyPair unit;
    testsupport::ScopedComPorts map{{{1, unit.PortPath()}}};
    EchoPeer peer(unit.UnitFd());
    const std::uint8_t request[] = {kSlave, 0x06, 0x00, 0x10, 0x12, 0x34, 0x8C, 0x71};

    // Baseline: the same exchange with a bare descriptor, no component.
    std::vector<double> bare;
    {
        platform::SerialPort port;
        if (port.Open("COM1") != platform::OpenResult::Ok) return false;
        port.Configure({115200, 8, 0, 0});
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            port.Write(request, sizeof request, 2000);
            std::size_t got = 0;
            std::uint8_t buf[16];
            while (got < sizeof request) {
                pollfd p{port.Handle(), POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) break;
                const ssize_t n = ::read(port.Handle(), buf, sizeof buf - got);
                if (n > 0) got += static_cast<std::size_t>(n);
            }
            bare.push_back(bench::Ms(Clock::now() - t0));
        }
    }
    const auto b = bench::Spread_Of(bare);
    std::printf("(b) round trip, 8-byte request and reply over a pseudo-terminal echo peer\n");
    std::printf("    baseline bare write/poll/read: median %.3f ms, p99 %.3f ms\n", b.median, b.p99);

    for (const std::uint32_t interval : {1U, 10U}) {
        comms::TKbrnComms kc;
        kc.pCommPort = comms::TComport::COM1;
        kc.pBaudRate = 115200;
        kc.pRxBuffSize = 16384;
        kc.pInterCharTime = interval;
        if (!kc.OpenComm()) return false;
        comms::TRxCondition set;
        AddWriteReplyForms(set);
        kc.AttachCond(&set);

        std::vector<double> trips;
        int failures = 0;
        const double cpu0 = bench::Cpu_Seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double peer0 = peer.cpu;
        const auto wall0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            kc.ClearFlags();
            kc.SendCommData(request, sizeof request, 10);
            failures += kc.WaitForResult() == 1 ? 0 : 1;
            trips.push_back(bench::Ms(Clock::now() - t0));
        }
        const double wallS = std::chrono::duration<double>(Clock::now() - wall0).count();
        const double updaterCpu = bench::Cpu_Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - (peer.cpu - peer0);
        const auto s = bench::Spread_Of(trips);
        std::printf("    interval %2u ms: median %.3f ms, p99 %.3f ms, overhead above the interval: median %.3f ms"
                    " (%.1fx the bare round trip)%s\n",
                    interval, s.median, s.p99, s.median - interval, (s.median - interval) / b.median,
                    failures != 0 ? " FAILURES" : "");
        std::printf("                     updater CPU %.1f us per round trip, %.1f%% of the wall time\n",
                    updaterCpu / count * 1e6, 100.0 * updaterCpu / wallS);

        if (interval == 10U) {
            // A wait with no reply: what sleeping in the event loop costs.
            peer.mute = true;
            kc.ClearFlags();
            kc.SendCommData(request, sizeof request, 9);  // about one second
            const double main0 = bench::Cpu_Seconds(CLOCK_THREAD_CPUTIME_ID);
            const auto w0 = Clock::now();
            const int r = kc.WaitForResult();
            const double waitS = std::chrono::duration<double>(Clock::now() - w0).count();
            const double waitCpu = bench::Cpu_Seconds(CLOCK_THREAD_CPUTIME_ID) - main0;
            std::printf("    idle wait (time-out 9 -> result %d after %.0f ms): main-thread CPU %.2f ms,"
                        " %.3f%% of the wait\n",
                        r, waitS * 1e3, waitCpu * 1e3, 100.0 * waitCpu / waitS);
            peer.mute = false;
        }
        kc.DetachCond();
        kc.CloseComm();
        if (failures != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    EngineThroughput();
    return RoundTrips(count) ? 0 : 1;
}
