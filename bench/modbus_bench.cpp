// Modbus RTU benchmark: the identification read (2 holding registers of
// slave 23) against libmodbus's RTU slave on a pseudo-terminal, through
// MB_Read_Regs and the serial component with read intervals of 1 ms and of
// the updater's 10 ms, against libmodbus's own RTU client as the baseline on
// the same pseudo-terminal and the same slave.
//
// Our master learns that a reply is complete only after the receive thread
// has seen the line silent for the read interval, so each of its round trips
// holds one interval on top of the slave's answer. libmodbus's client reads
// the reply's length from its header and stops at the last byte. What is
// compared is our round trip with the interval taken out against libmodbus's
// round trip: the time the component and the master add to an exchange.
//
// Between two of our requests the line, the slave and the CPU rest for the
// interval, and a thread woken after a rest wakes more slowly; libmodbus's
// client is therefore also timed with the same rest before each request.
//
// Where the overhead goes: the receive thread alone is timed too, from a
// reply written at the unit's end to its block on the main thread. Less the
// interval, that is the wake-up after the silence and the hand-over to the
// main thread, which the design needs whatever the master does.
//
// The design's floor: a bare master on the same design (the request
// written, a thread that wakes on the reply, reads it, sleeps out the silence
// and signals an eventfd, a main thread woken by it), without conditions,
// event loop or frame checks. Less the interval, it is the least any master
// that ends a reply at the line's silence and hands it to the main thread
// can take here; what ours takes above it is the cost of its own code.
//
// The series run in interleaved rounds, so that a burst of load on the
// shared machine falls on all of them alike.
//
// Usage: modbus_bench [requests per series, default 300]
#include "bench/stats.h"
#include "comms/kbrn_comms.h"
#include "comms/rx_thread.h"
#include "link/modbus_rtu.h"
#include "platform/serial_port.h"
#include "tests/comms/pty_fixture.h"
#include "tests/link/rtu_peers.h"

#include <modbus/modbus.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlave = 23;
constexpr std::uint8_t kReadFunction = 3;
constexpr std::uint16_t kTimeoutTicks = 15;  // the updater's register-access time-out
constexpr std::array<std::uint16_t, 2> kIdentity{6100, 230};
constexpr std::array<std::uint8_t, 8> kIdentityRequest{kSlave, kReadFunction, 0, 0, 0, 2, 0xC6, 0xFD};
// libmodbus's reply to the read of kIdentity, as the unit's end writes it.
constexpr std::array<std::uint8_t, 9> kIdentityReply{kSlave, kReadFunction, 4, 0x17, 0xD4, 0x00, 0xE6, 0x49, 0xF4};
constexpr int kRounds = 5;
constexpr int kWarmUp = 3;              // untimed requests at the start of every block
constexpr double kSeriesBudgetS = 30;   // a series stops early once it has used this much

// One series of timed exchanges, gathered over the rounds.
struct Series {
    const char* name;
    std::uint32_t intervalMs;  // the read interval each round trip holds (0 for libmodbus)
    int restMs = 0;            // an untimed sleep before each request
    bool fast = false;         // the faster turnaround: no read interval, 1.75 ms between frames
    std::vector<double> trips{};  // round trips in ms
    double wallS = 0;          // the round trips' sum
    double cpuS = 0;  // the whole process, the slave's thread included
    int failures = 0;
};

// Times `count` reads (after a few untimed ones), each one a round trip, and
// stops early when the series has used its time budget. `read` is true when
// the registers came back whole and right.
template <typename Read>
void RunBlock(Series& s, int count, Read read)
{
    for (int i = 0; i < kWarmUp; ++i) read();
    const double cpu0 = bench::Cpu_Seconds();
    for (int i = 0; i < count && s.wallS < kSeriesBudgetS; ++i) {
        if (s.restMs > 0) ::poll(nullptr, 0, s.restMs);
        const auto t0 = Clock::now();
        const bool ok = read();
        const auto trip = Clock::now() - t0;
        s.trips.push_back(bench::Ms(trip));
        s.wallS += std::chrono::duration<double>(trip).count();
        s.failures += ok ? 0 : 1;
    }
    s.cpuS += bench::Cpu_Seconds() - cpu0;
}

// The updater's side: the serial component as the main window sets it up,
// except for the read interval, and MB_Read_Regs.
void OurBlock(Series& s, int count)
{
    comms::TKbrnComms kc;
    kc.pCommPort = comms::TComport::COM1;
    kc.pBaudRate = 115200;
    kc.pRxBuffSize = 16384;
    kc.pInterCharTime = s.intervalMs;
    kc.pFastTurnaround = s.fast;
    if (!kc.OpenComm()) {
        std::fprintf(stderr, "%s: the port did not open\n", s.name);
        ++s.failures;
        return;
    }
    RunBlock(s, count, [&kc] {
        std::array<std::uint16_t, 2> values{};
        return MB_Read_Regs(&kc, kSlave, kReadFunction, 0, 2, kTimeoutTicks, values) == 1 && values == kIdentity;
    });
    kc.CloseComm();
}

// libmodbus's RTU client on the same device path; owns its context and
// closes the line on every path.
class LibmodbusClient {
public:
    explicit LibmodbusClient(const std::string& path) : ctx_(modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1))
    {
        connected_ = ctx_ != nullptr && modbus_set_slave(ctx_, kSlave) == 0 && modbus_connect(ctx_) == 0;
    }
    ~LibmodbusClient()
    {
        if (connected_) modbus_close(ctx_);
        if (ctx_ != nullptr) modbus_free(ctx_);
    }
    LibmodbusClient(const LibmodbusClient&) = delete;
    LibmodbusClient& operator=(const LibmodbusClient&) = delete;

    bool Connected() const { return connected_; }
    bool ReadIdentity()
    {
        std::array<std::uint16_t, 2> values{};
        return modbus_read_registers(ctx_, 0, 2, values.data()) == 2 && values == kIdentity;
    }

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

void LibmodbusBlock(Series& s, int count, const std::string& path)
{
    LibmodbusClient client(path);
    if (!client.Connected()) {
        std::fprintf(stderr, "%s: modbus_connect failed\n", s.name);
        ++s.failures;
        return;
    }
    RunBlock(s, count, [&client] { return client.ReadIdentity(); });
}

// The bare master of the design's floor. Owns its descriptors and its thread
// and releases them on every path.
class FloorMaster {
public:
    FloorMaster(const std::string& path, int intervalMs)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          closeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          doneFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          intervalMs_(intervalMs)
    {
        if (fd_ >= 0 && closeFd_ >= 0 && doneFd_ >= 0) thread_ = std::thread([this] { Receive(); });
    }
    ~FloorMaster()
    {
        if (thread_.joinable()) {
            Signal(closeFd_);
            thread_.join();
        }
        for (const int fd : {fd_, closeFd_, doneFd_})
            if (fd >= 0) ::close(fd);
    }
    FloorMaster(const FloorMaster&) = delete;
    FloorMaster& operator=(const FloorMaster&) = delete;

    bool Running() const { return thread_.joinable(); }

    // One request; true when the burst that answered it is the expected reply.
    bool ReadIdentity()
    {
        if (::write(fd_, kIdentityRequest.data(), kIdentityRequest.size()) !=
            static_cast<ssize_t>(kIdentityRequest.size()))
            return false;
        pollfd p{doneFd_, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) return false;
        std::uint64_t count = 0;
        if (::read(doneFd_, &count, sizeof count) != sizeof count) return false;
        const std::size_t n = have_.load(std::memory_order_acquire);
        return n == kIdentityReply.size() && std::equal(kIdentityReply.begin(), kIdentityReply.end(), burst_.begin());
    }

private:
    static void Signal(int fd)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }

    void Receive()
    {
        ::prctl(PR_SET_TIMERSLACK, 1UL);
        pollfd fds[2] = {{closeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) return;
            std::size_t have = 0;
            for (;;) {
                const ssize_t n = ::read(fd_, burst_.data() + have, burst_.size() - have);
                if (n > 0) have += static_cast<std::size_t>(n);
                if (n <= 0 && (fds[1].revents & (POLLHUP | POLLERR)) != 0) return;  // the line is gone
                const int r = ::poll(fds, 2, intervalMs_);
                if (r < 0 || fds[0].revents != 0) return;
                if (r == 0 || have == burst_.size()) break;
            }
            have_.store(have, std::memory_order_release);
            Signal(doneFd_);
        }
    }

    int fd_;
    int closeFd_;
    int doneFd_;
    int intervalMs_;
    std::array<std::uint8_t, 256> burst_{};
    std::atomic<std::size_t> have_{0};
    std::thread thread_;
};

void FloorBlock(Series& s, int count, const std::string& path)
{
    FloorMaster master(path, static_cast<int>(s.intervalMs));
    if (!master.Running()) {
        std::fprintf(stderr, "%s: the port did not open\n", s.name);
        ++s.failures;
        return;
    }
    RunBlock(s, count, [&master] { return master.ReadIdentity(); });
}

// Receives the receive thread's blocks on the main thread.
class BlockReceiver : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() != comms::kReceiveDataEvent) return QObject::event(e);
        arrived = true;
        // Without GLib, Qt's dispatcher would go back to sleep after handing
        // out this event.
        QAbstractEventDispatcher::instance()->interrupt();
        return true;
    }
    bool arrived = false;
};

// The receive thread on the port side of the pty, without the component:
// the unit's end writes the reply, the main thread sleeps in the event loop
// until the block arrives (or a one-second guard fires).
void ReceivePathBlock(Series& s, int count, const testsupport::PtyPair& unit)
{
    BlockReceiver receiver;
    const std::atomic<std::uint32_t> noSends{0};
    comms::TLine_State line;
    platform::SerialPort port;
    if (port.Open_Path(unit.PortPath()) != platform::OpenResult::Ok) {
        std::fprintf(stderr, "%s: cannot open %s\n", s.name, unit.PortPath().c_str());
        ++s.failures;
        return;
    }
    comms::TRxThread rx(port, static_cast<int>(s.intervalMs), &receiver, 1, noSends, line);
    if (!rx.Start()) {
        std::fprintf(stderr, "%s: the receive thread did not start\n", s.name);
        ++s.failures;
        return;
    }
    QTimer guard;
    guard.setSingleShot(true);
    guard.setInterval(1000);
    bool expired = false;
    QObject::connect(&guard, &QTimer::timeout, [&expired] { expired = true; });
    RunBlock(s, count, [&] {
        receiver.arrived = expired = false;
        guard.start();
        unit.Write(kIdentityReply);
        while (!receiver.arrived && !expired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        guard.stop();
        return receiver.arrived;
    });
}

void PrintRow(const Series& s)
{
    const bench::Spread st = bench::Spread_Of(s.trips);
    const double n = static_cast<double>(s.trips.size());
    const double interval = s.intervalMs;
    std::printf("%-36s %6.0f %8.3f %8.3f  %10.3f %11.3f %8.1f  (%zu requests%s)\n", s.name, n / s.wallS, st.median,
                st.p99, st.median - interval, st.p99 - interval, s.cpuS / n * 1e6, s.trips.size(),
                s.failures != 0 ? ", FAILURES" : "");
}

double CpuPerRequest(const Series& s)
{
    return s.cpuS / static_cast<double>(s.trips.size());
}

// Our series at one interval against the baseline, against libmodbus with
// the same rest before each request, and split by the receive thread alone.
void Compare(const Series& ours, const Series& base, const Series& rested, const Series& rx, const Series& floor)
{
    const bench::Spread st = bench::Spread_Of(ours.trips);
    const bench::Spread b = bench::Spread_Of(base.trips);
    const bench::Spread r = bench::Spread_Of(rested.trips);
    const bench::Spread alone = bench::Spread_Of(rx.trips);
    const bench::Spread f = bench::Spread_Of(floor.trips);
    const double n = static_cast<double>(ours.trips.size());
    const double interval = ours.intervalMs;
    const double rate = n / ours.wallS;
    const double baseRate = static_cast<double>(base.trips.size()) / base.wallS;
    // Requests per second if every exchange were shorter by the interval.
    const double rateWithout = n / (ours.wallS - n * interval * 1e-3);
    std::printf("  %s:\n", ours.name);
    std::printf("    requests per second %.3fx libmodbus's; with the interval taken out %.2fx\n", rate / baseRate,
                rateWithout / baseRate);
    std::printf("    overhead above the interval / libmodbus round trip: median %.2fx, mean %.2fx, p99 %.2fx"
                " (target <= 1.00)\n",
                (st.median - interval) / b.median, (st.mean - interval) / b.mean, (st.p99 - interval) / b.p99);
    std::printf("    the same against libmodbus rested %u ms before each request: median %.2fx, mean %.2fx\n",
                ours.intervalMs, (st.median - interval) / r.median, (st.mean - interval) / r.mean);
    std::printf("    CPU per request %.2fx libmodbus's\n", CpuPerRequest(ours) / CpuPerRequest(base));
    std::printf("    of the median overhead %.3f ms, the receive thread's wake-up after the silence and hand-over take"
                " %.3f ms;\n    the rest (the request, the slave's answer, the master's own work) %.3f ms"
                " (%.2fx libmodbus's round trip, %.2fx rested)\n",
                st.median - interval, alone.median - interval, st.median - alone.median,
                (st.median - alone.median) / b.median, (st.median - alone.median) / r.median);
    std::printf("    the design's floor above the interval: median %.3f ms (%.2fx libmodbus's round trip, %.2fx rested);\n"
                "    ours above the floor: median %.3f ms, mean %.3f ms; overhead above the interval / the floor's:"
                " median %.2fx, mean %.2fx\n",
                f.median - interval, (f.median - interval) / b.median, (f.median - interval) / r.median,
                st.median - f.median, st.mean - f.mean, (st.median - interval) / (f.median - interval),
                (st.mean - interval) / (f.mean - interval));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(kRounds * 2, std::atoi(argv[1])) : 300;
    const int perRound = count / kRounds;

    testsupport::PtyPair unit;
    testsupport::ScopedComPorts map{{{1, unit.PortPath()}}};
    std::vector<std::uint16_t> registers(16, 0);
    std::copy(kIdentity.begin(), kIdentity.end(), registers.begin());
    rtupeers::Libmodbus_Slave slave(unit.UnitFd(), kSlave, registers);

    Series base{"libmodbus client (baseline)", 0};
    Series ours1{"MB_Read_Regs, read interval  1 ms", 1};
    Series ours10{"MB_Read_Regs, read interval 10 ms", 10};
    Series rested1{"libmodbus client, rested  1 ms", 0, 1};
    Series rested10{"libmodbus client, rested 10 ms", 0, 10};
    Series rx1{"receive thread alone,  1 ms", 1};
    Series rx10{"receive thread alone, 10 ms", 10};
    Series floor1{"design's floor, bare master,  1 ms", 1};
    Series floor10{"design's floor, bare master, 10 ms", 10};
    Series oursFast{"MB_Read_Regs, --fast", 0, 0, true};
    const std::array<const Series*, 10> all{&base, &ours1, &ours10, &rested1, &rested10,
                                            &rx1,  &rx10,  &floor1, &floor10, &oursFast};
    for (int r = 0; r < kRounds; ++r) {
        LibmodbusBlock(base, perRound, unit.PortPath());
        OurBlock(ours1, perRound);
        OurBlock(ours10, perRound);
        LibmodbusBlock(rested1, perRound, unit.PortPath());
        LibmodbusBlock(rested10, perRound, unit.PortPath());
        ReceivePathBlock(rx1, perRound, unit);
        ReceivePathBlock(rx10, perRound, unit);
        FloorBlock(floor1, perRound, unit.PortPath());
        FloorBlock(floor10, perRound, unit.PortPath());
        OurBlock(oursFast, perRound);
    }
    for (const Series* s : all) {
        if (s->trips.empty()) {
            std::fprintf(stderr, "%s: no request was timed\n", s->name);
            return 1;
        }
    }
    std::printf("Modbus RTU, read of 2 holding registers from libmodbus's slave on a pseudo-terminal\n");
    std::printf("%d rounds of %d requests per series, interleaved; the receive thread alone is timed from the\n"
                "reply written at the unit's end to its block on the main thread\n\n",
                kRounds, perRound);
    std::printf("%-36s %6s %8s %8s  %-22s %8s\n", "", "req/s", "median", "p99", "above the interval", "CPU/req");
    std::printf("%-36s %6s %8s %8s  %10s %11s %8s\n", "", "", "ms", "ms", "median ms", "p99 ms", "us");
    for (const Series* s : all) PrintRow(*s);
    std::printf("\nratios (req/s counts the round trips only, not the rests):\n");
    Compare(ours1, base, rested1, rx1, floor1);
    Compare(ours10, base, rested10, rx10, floor10);
    {
        // Back to back, each fast request first keeps the 1.75 ms frame gap
        // after the reply before it, which libmodbus does not.
        const bench::Spread fs = bench::Spread_Of(oursFast.trips);
        const bench::Spread b = bench::Spread_Of(base.trips);
        constexpr double kGapMs = 1.75;
        std::printf("  %s:\n    round trip / libmodbus's: median %.2fx, mean %.2fx; above the 1.75 ms frame gap:"
                    " median %.3f ms = %.2fx libmodbus's round trip\n",
                    oursFast.name, fs.median / b.median, fs.mean / b.mean, fs.median - kGapMs,
                    (fs.median - kGapMs) / b.median);
    }
    // A request that failed makes the figures worthless: say so in the exit code.
    for (const Series* s : all)
        if (s->failures != 0) return 1;
    return 0;
}
