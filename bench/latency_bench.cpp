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
#include "bench/demo_run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr double kTarget_Ratio = 1.05;

int Run(const std::string& demo)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const auto kept = bench::Run_Demo(demo, {"--baud", "115200", "--keep-latency-timer"});
    const auto lowered = bench::Run_Demo(demo, {"--baud", "115200"});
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
    const bool keptSound = bench::Report_Soundness("kept", *kept);
    const bool loweredSound = bench::Report_Soundness("lowered", *lowered);
    return keptSound && loweredSound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::Demo_Bench_Main(argc, argv, "latency_bench", ORVANE_DEMO_PROGRAM, Run);
}
