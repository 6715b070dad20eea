// The FTDI adapter's latency timer over a whole upgrade: the demo (the real
// window with its virtual unit at 115200 baud, wire-time emulation on)
// answers through a virtual FTDI adapter whose latency timer starts at the
// chip's 16 ms in a fresh device tree for each run. Once the updater leaves
// the timer alone (--keep-latency-timer: what a kernel that ignores the
// low-latency request costs), once as it ships (it lowers the timer to 1 ms).
//
// The baseline is each run's own itemised floor from the unit's report:
// wire times, one read interval per reply, the prescribed waits, the
// time-outs of unanswered requests, and the adapter's hand-over delays after
// each reply's last byte as their own line.
//
// Usage: latency_bench [--demo PATH]   (default: this build's orvane-demo)
#include "bench/child_process.h"
#include "bench/sim_process.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

constexpr auto kRun_Limit = std::chrono::minutes(10);
constexpr double kTarget_Ratio = 1.05;

struct Run_Result {
    double wallMs = 0;
    bench::Sim_Report report;
    bool succeeded = false;
};

std::optional<Run_Result> Run_Demo(const std::string& demo, bool keepLatencyTimer)
{
    QTemporaryDir dir;
    const std::string reportPath = dir.filePath(QStringLiteral("report.json")).toStdString();
    std::vector<std::string> args{"--autorun", "--baud", "115200", "--report", reportPath};
    if (keepLatencyTimer) args.emplace_back("--keep-latency-timer");
    bench::Child_Process child(demo, args, true);
    const auto started = std::chrono::steady_clock::now();
    while (child.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(started + kRun_Limit -
                                                                               std::chrono::steady_clock::now()))) {
    }
    const auto ended = child.Wait(std::chrono::seconds(10));
    if (!ended) {
        std::fprintf(stderr, "latency_bench: the demo did not end in time\n");
        return std::nullopt;
    }
    QFile f(QString::fromStdString(reportPath));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "latency_bench: the demo wrote no report\n");
        return std::nullopt;
    }
    Run_Result r;
    r.wallMs = ended->wallS * 1000.0;
    r.report = bench::Parse_Report(f.readAll());
    r.succeeded = ended->exited && ended->code == 0;
    return r;
}

bool Sound(const char* what, const Run_Result& r)
{
    bool ok = r.succeeded;
    if (!r.succeeded) std::printf("FAILED: the %s run did not end in success\n", what);
    for (int slot = 1; slot <= 3; ++slot) {
        if (r.report.flashMatchesImage[static_cast<std::size_t>(slot)] != true) {
            std::printf("FAILED: %s run: slot %d's flash does not hold the package image\n", what, slot);
            ok = false;
        }
    }
    for (const std::string& v : r.report.violations) {
        std::printf("violation (%s run): %s\n", what, v.c_str());
        ok = false;
    }
    return ok;
}

int Run(const std::string& demo)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const auto kept = Run_Demo(demo, true);
    const auto lowered = Run_Demo(demo, false);
    if (!kept || !lowered) return 1;

    std::printf("A whole upgrade through orvane-demo --autorun --baud 115200 behind a virtual FTDI adapter\n"
                "(a fresh device tree each run, its latency timer at 16 ms at the start)\n\n");
    std::printf("Timer left at 16 ms (--keep-latency-timer):\n");
    const double keptFloor = bench::Print_Floor(kept->report);
    std::printf("\nTimer lowered by the updater (as it ships):\n");
    const double loweredFloor = bench::Print_Floor(lowered->report);

    std::printf("\n  %-36s %10s %10s %8s\n", "", "wall ms", "floor ms", "ratio");
    std::printf("  %-36s %10.1f %10.1f %8.4f\n", "--keep-latency-timer", kept->wallMs, keptFloor,
                kept->wallMs / keptFloor);
    std::printf("  %-36s %10.1f %10.1f %8.4f\n", "as it ships (timer lowered)", lowered->wallMs, loweredFloor,
                lowered->wallMs / loweredFloor);
    std::printf("\n  kept / lowered wall time   %8.3f\n", kept->wallMs / lowered->wallMs);
    const double ratio = lowered->wallMs / loweredFloor;
    std::printf("  lowered run / its floor    %8.4f   (target <= %.2f: %s)\n", ratio, kTarget_Ratio,
                ratio <= kTarget_Ratio ? "met" : "MISSED");
    const bool ok = Sound("kept", *kept) && Sound("lowered", *lowered);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string demo = ORVANE_DEMO_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--demo") == 0 && i + 1 < argc) {
            demo = argv[++i];
        } else {
            std::fprintf(stderr, "usage: latency_bench [--demo PATH]\n");
            return 2;
        }
    }
    try {
        return Run(demo);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "latency_bench: %s\n", e.what());
        return 1;
    }
}
