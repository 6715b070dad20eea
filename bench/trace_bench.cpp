// What the byte trace costs a whole upgrade: `orvane-updater --cli --port`
// against the virtual unit (orvane-sim, default units that need every
// processor upgraded, wire-time emulation at 115200 baud), once without and
// once with --trace, each against a fresh unit. The trace is written off the
// exchange's path by the log's own thread, so the wall times should agree:
// with over without at most 1.02. Both runs must end with exit code 0, every
// flash equal to the package; the traced run's log must hold its trace.
//
// Usage: trace_bench [--sim PATH] [--updater PATH]   (default: this build's)
#include "bench/child_process.h"
#include "bench/sim_process.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr auto kRun_Limit = std::chrono::minutes(10);
constexpr double kTarget_Ratio = 1.02;

struct Run {
    double wallS = 0;
    qint64 logBytes = 0;
    int traceLines = 0;
};

std::optional<Run> One_Run(const std::string& sim, const std::string& updater, bool trace)
{
    QTemporaryDir state;  // the run's log goes here
    ::setenv("XDG_STATE_HOME", state.path().toLocal8Bit().constData(), 1);
    bench::Sim_Process unit(sim, {"--package", ORVANE_PACKAGE_DIR, "--emulate-wire", "--baud", "115200"});
    std::vector<std::string> args{"--cli", "--port", unit.Line()};
    if (trace) args.emplace_back("--trace");
    bench::Child_Process run(updater, args, true);
    while (run.ReadLine(kRun_Limit)) {
    }
    const auto e = run.Wait(kRun_Limit);
    const bench::Sim_Report r = unit.Stop();
    if (!e || !e->exited || e->code != 0) {
        std::fprintf(stderr, "the %s run ended with %s %d\n", trace ? "traced" : "plain",
                     e && e->exited ? "exit code" : "signal", e ? e->code : -1);
        return std::nullopt;
    }
    for (int slot = 1; slot <= 3; ++slot) {
        if (r.flashMatchesImage[static_cast<std::size_t>(slot)] != true) {
            std::fprintf(stderr, "processor %d does not hold the package\n", slot);
            return std::nullopt;
        }
    }
    Run out;
    out.wallS = e->wallS;
    const QDir logs(state.filePath(QStringLiteral("orvane-updater")));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile f(logs.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = f.readAll();
        out.logBytes += text.size();
        out.traceLines += static_cast<int>(text.count(" TX ") + text.count(" RX "));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sim = ORVANE_SIM_PROGRAM;
    std::string updater = ORVANE_UPDATER_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc) {
            sim = argv[++i];
        } else if (std::strcmp(argv[i], "--updater") == 0 && i + 1 < argc) {
            updater = argv[++i];
        } else {
            std::fprintf(stderr, "usage: trace_bench [--sim PATH] [--updater PATH]\n");
            return 2;
        }
    }
    try {
        const auto plain = One_Run(sim, updater, false);
        const auto traced = One_Run(sim, updater, true);
        if (!plain || !traced) return 1;
        std::printf("A whole upgrade, orvane-updater --cli --port <pty> against orvane-sim (wire-time emulation, 115200)\n\n");
        std::printf("  %-22s %10.1f s  (log %lld bytes)\n", "without --trace", plain->wallS,
                    static_cast<long long>(plain->logBytes));
        std::printf("  %-22s %10.1f s  (log %lld bytes, %d trace lines)\n", "with --trace", traced->wallS,
                    static_cast<long long>(traced->logBytes), traced->traceLines);
        const double ratio = traced->wallS / plain->wallS;
        std::printf("\n  with / without          %8.4f   (target <= %.2f: %s)\n", ratio, kTarget_Ratio,
                    ratio <= kTarget_Ratio ? "met" : "MISSED");
        if (traced->traceLines == 0) {
            std::printf("FAILED: the traced run's log holds no trace\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trace_bench: %s\n", e.what());
        return 1;
    }
}
