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
// The three series run in interleaved rounds, so that a burst of load on the
// shared machine falls on all of them alike.
//
// Usage: modbus_bench [requests per series, default 300]
#include "comms/kbrn_comms.h"
#include "link/modbus_rtu.h"
#include "tests/comms/pty_fixture.h"
#include "tests/link/rtu_peers.h"

#include <modbus/modbus.h>

#include <QCoreApplication>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlave = 23;
constexpr std::uint8_t kReadFunction = 3;
constexpr std::uint16_t kTimeoutTicks = 15;  // the updater's register-access time-out
constexpr std::array<std::uint16_t, 2> kIdentity{6100, 230};
constexpr int kRounds = 5;
constexpr int kWarmUp = 3;              // untimed requests at the start of every block
constexpr double kSeriesBudgetS = 30;   // a series stops early once it has used this much

double ProcessCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// One client's requests, gathered over the rounds.
struct Series {
    const char* name;
    std::uint32_t intervalMs;  // the read interval each round trip holds (0 for libmodbus)
    std::vector<double> trips{};  // round trips in ms
    double wallS = 0;
    double cpuS = 0;  // the whole process, the slave's thread included
    int failures = 0;

    bool OverBudget() const { return wallS >= kSeriesBudgetS; }
};

struct Stats {
    double median, p99, mean;
};

Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], mean};
}

// Times `count` reads (after a few untimed ones), each one a round trip, and
// stops early when the series has used its time budget. `read` is true when
// the registers came back whole and right.
template <typename Read>
void RunBlock(Series& s, int count, Read read)
{
    for (int i = 0; i < kWarmUp; ++i) read();
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = Clock::now();
    for (int i = 0; i < count && s.wallS + std::chrono::duration<double>(Clock::now() - wall0).count() < kSeriesBudgetS;
         ++i) {
        const auto t0 = Clock::now();
        const bool ok = read();
        s.trips.push_back(Ms(Clock::now() - t0));
        s.failures += ok ? 0 : 1;
    }
    s.wallS += std::chrono::duration<double>(Clock::now() - wall0).count();
    s.cpuS += ProcessCpuSeconds() - cpu0;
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

void Report(const std::vector<Series>& all)
{
    const Series& base = all.front();
    const Stats b = Summarise(base.trips);
    const double baseRate = static_cast<double>(base.trips.size()) / base.wallS;
    std::printf("%-34s %6s %8s %8s  %-22s %8s\n", "", "req/s", "median", "p99", "above the interval", "CPU/req");
    std::printf("%-34s %6s %8s %8s  %10s %11s %8s\n", "", "", "ms", "ms", "median ms", "p99 ms", "us");
    for (const Series& s : all) {
        const Stats st = Summarise(s.trips);
        const double n = static_cast<double>(s.trips.size());
        const double interval = s.intervalMs;
        std::printf("%-34s %6.0f %8.3f %8.3f  %10.3f %11.3f %8.1f  (%zu requests%s)\n", s.name, n / s.wallS,
                    st.median, st.p99, st.median - interval, st.p99 - interval, s.cpuS / n * 1e6, s.trips.size(),
                    s.failures != 0 ? ", FAILURES" : "");
    }
    std::printf("\nratios against libmodbus's client (baseline median %.3f ms, mean %.3f ms, %.0f req/s):\n",
                b.median, b.mean, baseRate);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const Series& s = all[i];
        const Stats st = Summarise(s.trips);
        const double n = static_cast<double>(s.trips.size());
        const double interval = s.intervalMs;
        // Requests per second if every exchange were shorter by the interval.
        const double rateWithout = n / (s.wallS - n * interval * 1e-3);
        std::printf("  %s:\n", s.name);
        std::printf("    requests per second %.3fx; with the interval taken out %.2fx\n",
                    n / s.wallS / baseRate, rateWithout / baseRate);
        std::printf("    overhead above the interval / libmodbus round trip: median %.2fx, mean %.2fx, p99 %.2fx"
                    " (target <= 1.00)\n",
                    (st.median - interval) / b.median, (st.mean - interval) / b.mean,
                    (st.p99 - interval) / b.p99);
        std::printf("    CPU per request %.2fx\n", (s.cpuS / n) / (base.cpuS / static_cast<double>(base.trips.size())));
    }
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

    std::vector<Series> all{{"libmodbus client (baseline)", 0},
                            {"MB_Read_Regs, read interval  1 ms", 1},
                            {"MB_Read_Regs, read interval 10 ms", 10}};
    for (int r = 0; r < kRounds; ++r) {
        LibmodbusBlock(all[0], perRound, unit.PortPath());
        OurBlock(all[1], perRound);
        OurBlock(all[2], perRound);
    }
    for (const Series& s : all) {
        if (s.trips.empty()) {
            std::fprintf(stderr, "%s: no request was timed\n", s.name);
            return 1;
        }
    }
    std::printf("Modbus RTU, read of 2 holding registers from libmodbus's slave on a pseudo-terminal\n");
    std::printf("%d rounds of %d requests per series, interleaved\n\n", kRounds, perRound);
    Report(all);
    return 0;
}
