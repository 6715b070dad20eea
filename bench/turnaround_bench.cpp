// The faster turnaround (--fast) over a whole upgrade, against floors of the
// same runs: the demo (the real window, its virtual unit at 115200 baud with
// wire-time emulation, CPU-1, CPU-2 and the HMI all upgraded) three times:
//
//   --fast on a bare pseudo-terminal, against the wire-and-waits floor: the
//     unit's itemised floor without the read-interval term (wire times, the
//     prescribed waits, the time-out of the reset), with the 10 ms pace the
//     status polls keep as a prescribed wait;             target <= 1.3 x
//   --fast behind the virtual adapter at 1 ms, against that floor plus the
//     1.75 ms frame gap after every other reply and the adapter's hand-over
//     delays, itemised;                                   target <= 1.05 x
//   the default on a bare pseudo-terminal, against its design floor (one
//     read interval per reply included);                  target <= 1.03 x
//
// Each floor counts the unit's own lateness as its report itemises it: how
// long after its due time each reply went out. On a virtual machine whose
// processors halt when idle, the unit's thread, woken after a few
// milliseconds of rest (the wire time of a long request), now and then comes
// back milliseconds late; no updater could have had that reply sooner.
//
// At the design's pace the line is silent for 10 ms before every request, and
// the machine halts meanwhile: then not only the unit's timed wake-ups but
// every wake-up the exchange needs (the unit on the request, the reader on
// the reply) can come late, and only a master can see it. The default run is
// therefore also replayed by a bare master at the same pace
// (bench/line_replay.h): the same requests, against a fresh unit of the
// same kind; what its exchanges take above wire and read interval is "the
// line's own latency here", and the run is set against its design floor with
// that in place of the unit's lateness too.
//
// Every run must end in success with every flash equal to the package and
// no violation (a frame gap under 1.75 ms is one).
//
// Usage: turnaround_bench [--demo PATH]   (default: this build's orvane-demo)
#include "bench/demo_run.h"
#include "bench/line_replay.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned kBaud = 115200;
constexpr double kRead_Interval_Ms = 10;  // the updater's
constexpr double kFrame_Gap_Ms = 1.75;

struct Row {
    const char* what;
    double wallMs;
    double floorMs;
    double target;
};

// The floor of a fast run: the read interval leaves every reply; the status
// polls keep it as their pace, every other reply is followed by the frame gap
// (or, without `gaps`, by nothing: the wire-and-waits floor).
double Fast_Floor(const bench::Sim_Report& r, bool gaps)
{
    const double statusReplies = r.Requests("status");
    const double otherReplies = r.Replies() - statusReplies;
    const double floor = r.Floor_Total_Ms() - r.Floor_Ms("readIntervalMs") + statusReplies * kRead_Interval_Ms;
    std::printf("  %-44s %12.1f\n", "less the read interval per reply", -r.Floor_Ms("readIntervalMs"));
    std::printf("  %-44s %12.1f\n", "plus 10 ms before each status poll", statusReplies * kRead_Interval_Ms);
    if (!gaps) return floor;
    std::printf("  %-44s %12.1f\n", "plus 1.75 ms after every other reply", otherReplies * kFrame_Gap_Ms);
    return floor + otherReplies * kFrame_Gap_Ms;
}

int Run(const std::string& demo)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir dir;
    const std::string record = dir.filePath(QStringLiteral("default-requests")).toStdString();
    const std::string baud = std::to_string(kBaud);
    const auto fastBare = bench::Run_Demo(demo, {"--baud", baud, "--fast", "--bare"});
    const auto fastAdapter = bench::Run_Demo(demo, {"--baud", baud, "--fast"});
    const auto plain = bench::Run_Demo(demo, {"--baud", baud, "--bare", "--record", record});
    if (!fastBare || !fastAdapter || !plain) return 1;
    const auto line = bench::Replay_Line(
        record, {ORVANE_SIM_PROGRAM, {"--package", ORVANE_PACKAGE_DIR, "--emulate-wire", "--baud", baud}, kBaud});
    if (!line) return 1;

    std::printf("Whole upgrades through orvane-demo --autorun --baud 115200 (wire-time emulation)\n");
    std::printf("\n--fast on a bare pseudo-terminal:\n");
    bench::Print_Floor(fastBare->report);
    const double bareFloor = Fast_Floor(fastBare->report, false);
    std::printf("\n--fast behind the virtual adapter (its timer lowered to 1 ms):\n");
    bench::Print_Floor(fastAdapter->report);
    const double adapterFloor = Fast_Floor(fastAdapter->report, true);
    std::printf("\nthe default on a bare pseudo-terminal:\n");
    const double plainFloor = bench::Print_Floor(plain->report);
    std::vector<double> each = line->each;
    std::sort(each.begin(), each.end());
    const double median = each.empty() ? 0.0 : each[each.size() / 2];
    std::printf("  the line's own latency here, by a bare master  %9.1f   (%u exchanges: mean %.3f ms, median %.3f ms)\n",
                line->ms, line->exchanges, line->exchanges ? line->ms / line->exchanges : 0.0, median);
    const double lineFloor = plainFloor - plain->report.Floor_Ms("unitLateMs") + line->ms;
    std::printf("  %-44s %12.1f\n", "design floor, the line's latency for the unit's", lineFloor);

    const Row rows[] = {
        {"--fast, bare, / wire-and-waits floor", fastBare->wallMs, bareFloor, 1.3},
        {"--fast, adapter, / floor with gaps", fastAdapter->wallMs, adapterFloor, 1.05},
        {"default, bare, / design floor", plain->wallMs, plainFloor, 1.03},
        {"default, bare, / with the line's latency", plain->wallMs, lineFloor, 1.03},
    };
    std::printf("\n  %-40s %10s %10s %8s\n", "", "wall ms", "floor ms", "ratio");
    for (const Row& r : rows) {
        const double ratio = r.wallMs / r.floorMs;
        std::printf("  %-40s %10.1f %10.1f %8.4f   (target <= %.2f: %s)\n", r.what, r.wallMs, r.floorMs, ratio,
                    r.target, ratio <= r.target ? "met" : "MISSED");
    }
    std::printf("\n  default / --fast (bare) wall time %8.3f\n", plain->wallMs / fastBare->wallMs);
    const bool a = bench::Report_Soundness("fast bare", *fastBare);
    const bool b = bench::Report_Soundness("fast adapter", *fastAdapter);
    const bool c = bench::Report_Soundness("default", *plain);
    const bool d = line->report.flashMatchesImage[1] == true && line->report.flashMatchesImage[2] == true &&
                   line->report.flashMatchesImage[3] == true;
    if (!d) std::printf("FAILED: the replay did not leave the package in every flash\n");
    return a && b && c && d ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::Demo_Bench_Main(argc, argv, "turnaround_bench", ORVANE_DEMO_PROGRAM, Run);
}
