// Several units at once: three `orvane-updater --cli --port` runs, each
// against its own virtual unit (orvane-sim, default units that need every
// processor upgraded, the package's images), started together, against one
// such run alone. The updater spends most of an upgrade waiting for the
// unit, so runs on separate adapters should overlap almost entirely: the
// wall time of the three together over that of one is the figure, at most
// 1.2 on a two-core machine. Each run must end with exit code 0 and each
// unit's flash must equal the package.
//
// Usage: parallel_cli_bench [--runs N] [--sim PATH] [--updater PATH]
//   (default: 3 runs, the programs of this build)
#include "bench/child_process.h"
#include "bench/sim_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr auto kRun_Limit = std::chrono::minutes(10);  // a run that hangs ends the benchmark
constexpr double kTarget_Ratio = 1.2;

// Starts `count` units and one updater run on each, all at once; returns
// the wall time from the first run's start to the last run's end, in
// seconds, or a negative number when a run or a unit failed.
double Run_Together(int count, const std::string& sim, const std::string& updater)
{
    std::vector<std::unique_ptr<bench::Sim_Process>> units;
    for (int i = 0; i < count; ++i)
        units.push_back(std::make_unique<bench::Sim_Process>(sim, std::vector<std::string>{"--package", ORVANE_PACKAGE_DIR}));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<bench::Child_Process>> runs;
    for (const auto& u : units)
        runs.push_back(std::make_unique<bench::Child_Process>(
            updater, std::vector<std::string>{"--cli", "--port", u->Line()}, true));
    bool good = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // Its output is read to the end so that it never blocks on a full pipe.
        while (runs[i]->ReadLine(kRun_Limit)) {
        }
        const auto e = runs[i]->Wait(kRun_Limit);
        if (!e || !e->exited || e->code != 0) {
            std::fprintf(stderr, "run %zu ended with %s %d\n", i + 1, e && e->exited ? "exit code" : "signal",
                         e ? e->code : -1);
            good = false;
        }
    }
    const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bench::Sim_Report r = units[i]->Stop();
        for (int slot = 1; slot <= 3; ++slot) {
            if (r.flashMatchesImage[static_cast<std::size_t>(slot)] != true) {
                std::fprintf(stderr, "unit %zu: processor %d does not hold the package\n", i + 1, slot);
                good = false;
            }
        }
    }
    return good ? wallS : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sim = ORVANE_SIM_PROGRAM;
    std::string updater = ORVANE_UPDATER_PROGRAM;
    int count = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sim") == 0) sim = argv[i + 1];
        else if (std::strcmp(argv[i], "--updater") == 0) updater = argv[i + 1];
        else if (std::strcmp(argv[i], "--runs") == 0) count = std::atoi(argv[i + 1]);
    }
    if (count < 2) {
        std::fprintf(stderr, "--runs needs at least 2\n");
        return 2;
    }
    try {
        const double one = Run_Together(1, sim, updater);
        if (one < 0) return 1;
        std::printf("one run:         %7.1f s\n", one);
        std::fflush(stdout);
        const double many = Run_Together(count, sim, updater);
        if (many < 0) return 1;
        const double ratio = many / one;
        std::printf("%d runs at once: %7.1f s\nratio:           %7.2f (target at most %.1f)\n", count, many, ratio,
                    kTarget_Ratio);
        return ratio <= kTarget_Ratio ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parallel_cli_bench: %s\n", e.what());
        return 1;
    }
}
