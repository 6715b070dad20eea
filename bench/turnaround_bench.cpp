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
// Not every late wake-up shows in the unit's report: the unit on a request,
// the receive thread on a reply, the main thread on the hand-over can each
// come late after the machine has halted, and only a master sees it. Each
// run is therefore also replayed by the updater's receive design without the
// updater (bench/line_replay.h): the same requests at the same pace, against
// a fresh unit of the same kind. What its exchanges take above wire, read
// interval and hand-over delays is "the line's latency"; each run is also set
// against its floor with that in place of the unit's lateness. The first
// ratios say how near a run comes to the ideal line, the second how much of
// what is left is the updater's own code.
//
// The three runs and their replays are made three times, interleaved, and
// the median of each ratio is the figure (about 25 minutes in all).
//
// Every run must end in success with every flash equal to the package and
// no violation (a frame gap under 1.75 ms is one).
//
// Usage: turnaround_bench [--demo PATH]   (default: this build's orvane-demo)
#include "bench/demo_run.h"
#include "bench/line_replay.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// One configuration: the demo's run, then the design's bare master over the
// same requests at the same pace against a fresh unit of the same kind.
struct Measured {
    bench::Demo_Run run;
    bench::Line_Latency line;
};

std::optional<Measured> Measure(const std::string& demo, std::vector<std::string> demoOptions,
                                std::vector<std::string> unitOptions, bool fast, const std::string& record)
{
    demoOptions.insert(demoOptions.end(), {"--record", record});
    auto run = bench::Run_Demo(demo, demoOptions);
    if (!run) return std::nullopt;
    auto line = bench::Replay_Line(record, {ORVANE_SIM_PROGRAM, std::move(unitOptions), kBaud, fast});
    if (!line) return std::nullopt;
    return Measured{std::move(*run), std::move(*line)};
}

// Prints the line's latency and returns the floor with it in place of the
// unit's own lateness.
double With_Line(const Measured& m, double floor)
{
    std::printf("  %-44s %12.1f   (%u exchanges, %.3f ms each)\n", "the line's latency, the design's bare master",
                m.line.ms, m.line.exchanges, m.line.exchanges ? m.line.ms / m.line.exchanges : 0.0);
    const double withLine = floor - m.run.report.Floor_Ms("unitLateMs") + m.line.ms;
    std::printf("  %-44s %12.1f\n", "floor, the line's latency for the unit's", withLine);
    return withLine;
}

bool Replay_Sound(const char* what, const Measured& m)
{
    bool ok = true;
    for (int slot = 1; slot <= 3; ++slot) ok = ok && m.line.report.flashMatchesImage[static_cast<std::size_t>(slot)] == true;
    if (!ok) std::printf("FAILED: the %s replay did not leave the package in every flash\n", what);
    return ok;
}

constexpr int kRounds = 3;
constexpr std::size_t kRows = 6;

int Run(const std::string& demo)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir dir;
    const auto file = [&dir](const char* name) { return dir.filePath(QString::fromLatin1(name)).toStdString(); };
    // The replaying units are the demo's: its package, the wire emulated,
    // and behind the adapter a latency timer at the 1 ms the updater set.
    const std::string timer = file("latency_timer");
    {
        QFile t(QString::fromStdString(timer));
        if (!t.open(QIODevice::WriteOnly) || t.write("1\n") != 2) return 1;
    }
    const std::string baud = std::to_string(kBaud);
    const std::vector<std::string> unit{"--package", ORVANE_PACKAGE_DIR, "--emulate-wire", "--baud", baud};
    std::vector<std::string> behindAdapter = unit;
    behindAdapter.insert(behindAdapter.end(), {"--adapter-latency-file", timer});

    std::printf("Whole upgrades through orvane-demo --autorun --baud %u (wire-time emulation), %d rounds\n", kBaud,
                kRounds);
    bool sound = true;
    std::array<std::vector<double>, kRows> ratios;
    std::array<const char*, kRows> names{};
    std::array<double, kRows> targets{};
    for (int round = 1; round <= kRounds; ++round) {
        const auto fastBare = Measure(demo, {"--baud", baud, "--fast", "--bare"}, unit, true, file("fast-bare"));
        const auto fastAdapter = Measure(demo, {"--baud", baud, "--fast"}, behindAdapter, true, file("fast-adapter"));
        const auto plain = Measure(demo, {"--baud", baud, "--bare"}, unit, false, file("default"));
        if (!fastBare || !fastAdapter || !plain) return 1;

        std::printf("\n=== round %d\n\n--fast on a bare pseudo-terminal:\n", round);
        bench::Print_Floor(fastBare->run.report);
        const double bareFloor = Fast_Floor(fastBare->run.report, false);
        const double bareLine = With_Line(*fastBare, bareFloor);
        std::printf("\n--fast behind the virtual adapter (its timer lowered to 1 ms):\n");
        bench::Print_Floor(fastAdapter->run.report);
        const double adapterFloor = Fast_Floor(fastAdapter->run.report, true);
        const double adapterLine = With_Line(*fastAdapter, adapterFloor);
        std::printf("\nthe default on a bare pseudo-terminal:\n");
        const double plainFloor = bench::Print_Floor(plain->run.report);
        const double plainLine = With_Line(*plain, plainFloor);

        const Row rows[kRows] = {
            {"--fast, bare, / wire-and-waits floor", fastBare->run.wallMs, bareFloor, 1.3},
            {"--fast, adapter, / floor with gaps", fastAdapter->run.wallMs, adapterFloor, 1.05},
            {"default, bare, / design floor", plain->run.wallMs, plainFloor, 1.03},
            {"--fast, bare, / with the line's latency", fastBare->run.wallMs, bareLine, 1.3},
            {"--fast, adapter, / with the line's latency", fastAdapter->run.wallMs, adapterLine, 1.05},
            {"default, bare, / with the line's latency", plain->run.wallMs, plainLine, 1.03},
        };
        std::printf("\n  %-42s %10s %10s %8s\n", "", "wall ms", "floor ms", "ratio");
        for (std::size_t i = 0; i < kRows; ++i) {
            const Row& r = rows[i];
            ratios[i].push_back(r.wallMs / r.floorMs);
            names[i] = r.what;
            targets[i] = r.target;
            std::printf("  %-42s %10.1f %10.1f %8.4f\n", r.what, r.wallMs, r.floorMs, ratios[i].back());
        }
        std::printf("  default / --fast (bare) wall time %.3f\n", plain->run.wallMs / fastBare->run.wallMs);
        sound = bench::Report_Soundness("fast bare", fastBare->run) && Replay_Sound("fast bare", *fastBare) && sound;
        sound = bench::Report_Soundness("fast adapter", fastAdapter->run) && Replay_Sound("fast adapter", *fastAdapter) &&
                sound;
        sound = bench::Report_Soundness("default", plain->run) && Replay_Sound("default", *plain) && sound;
    }

    // The median of the rounds: a burst of load on the shared machine spoils
    // one round, not the figure.
    std::printf("\n=== the median of %d rounds\n\n  %-42s %8s\n", kRounds, "", "ratio");
    for (std::size_t i = 0; i < kRows; ++i) {
        std::vector<double> r = ratios[i];
        std::sort(r.begin(), r.end());
        const double median = r[r.size() / 2];
        std::printf("  %-42s %8.4f   (target <= %.2f: %s; rounds %.4f .. %.4f)\n", names[i], median, targets[i],
                    median <= targets[i] ? "met" : "MISSED", r.front(), r.back());
    }
    return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::Demo_Bench_Main(argc, argv, "turnaround_bench", ORVANE_DEMO_PROGRAM, Run);
}
