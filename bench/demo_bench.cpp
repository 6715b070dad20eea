// Whole-upgrade benchmark: the demo (the real window, the updater's own
// settings: 10 ms read interval, the real waits) runs a complete upgrade with
// --autorun against the virtual unit in a process of its own (orvane-sim with
// its default units, CPU-1 6101, CPU-2 6087 and an HMI 6030, all needing the
// upgrade; wire-time emulation at 115200 baud; the bootloader answers its
// reset).
//
// The baseline is the unit's itemised floor of everything it was sent: wire
// times, one read interval per reply, the prescribed waits (upgrade mode,
// the CPU-1 restart, boot-mode polls, stream starts, the restart) and the
// full time-out of any request it did not answer.
//
// Measured: the demo's whole life as a process (start-up, scan, upgrade,
// shut-down) and the time its event loop ran, against the floor; its CPU
// time and peak resident memory (wait4 of the child); the longest gap
// between the ticks of its 10 ms probe timer (the demo's --probe). The
// machine is shared: an idle thread of this benchmark ticks every 10 ms
// beside it, and its gaps at the same time show how much of a stall was the
// scheduler's. The demo's transcript gives the time of each progress line,
// and so each data stream's time per block against the block's floor.
//
// Usage: demo_bench [--sim PATH] [--demo PATH]   (default: those of this build)
#include "bench/child_process.h"
#include "bench/idle_probe.h"
#include "bench/sim_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBaud = 115200;
constexpr auto kRun_Limit = std::chrono::minutes(10);  // a run that hangs ends the benchmark
constexpr double kTarget_Ratio = 1.05;
constexpr double kTarget_Cpu_Percent = 5;
constexpr double kTarget_Peak_MiB = 100;
constexpr double kTarget_Stall_Ms = 50;

// Data blocks per stream: CPU-2 and the HMI, 0x1000..0xFFFF in 24-byte chunks.
constexpr int kBlocks_Per_Stream = 2560;
constexpr double kRead_Interval_Ms = 10;  // the updater's

struct Probe {
    double longestGapMs = 0;
    double endS = 0;  // steady clock
    double spanS = 0;
};

// "probe: longest gap between 10 ms ticks G ms ending at T s, N ticks in S s"
std::optional<Probe> Parse_Probe(const std::string& line)
{
    Probe p;
    long long ticks = 0;
    if (std::sscanf(line.c_str(), "probe: longest gap between 10 ms ticks %lf ms ending at %lf s, %lld ticks in %lf s",
                    &p.longestGapMs, &p.endS, &ticks, &p.spanS) != 4)
        return std::nullopt;
    return p;
}

struct Timed_Line {
    double atMs;  // since the demo started
    std::string text;
};

// The progress lines with their times, and each data stream's time per
// block: from its "Sending New Firmware for" line to the next line.
void Print_Timeline(const std::vector<Timed_Line>& lines)
{
    const double blockFloor = bench::Long_Data_Block_Floor_Ms(kBaud, kRead_Interval_Ms);
    std::printf("\n  %10s  %s\n", "ms", "the demo's transcript");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::printf("  %10.1f  %s\n", lines[i].atMs, lines[i].text.c_str());
        const bool stream = lines[i].text.find("Sending New Firmware for ") != std::string::npos &&
                            lines[i].text.back() == '.';
        if (stream && i + 1 < lines.size()) {
            const double perBlock = (lines[i + 1].atMs - lines[i].atMs - 100.0) / kBlocks_Per_Stream;
            std::printf("  %10s  (%d blocks: %.3f ms each against %.3f ms floor, +%.3f ms)\n", "", kBlocks_Per_Stream,
                        perBlock, blockFloor, perBlock - blockFloor);
        }
    }
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

int Run(const std::string& simProgram, const std::string& demoProgram)
{
    bench::Sim_Process sim(simProgram, {"--emulate-wire", "--baud", std::to_string(kBaud), "--answer-reset",
                                        "--package", ORVANE_PACKAGE_DIR});
    // The window needs no screen.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    bench::Idle_Probe idle;
    const auto started = std::chrono::steady_clock::now();
    bench::Child_Process demo(demoProgram, {"--attach", sim.Line(), "--autorun", "--probe", "--transcript"}, true);
    std::optional<Probe> probe;
    std::vector<Timed_Line> lines;
    const auto limit = started + kRun_Limit;
    while (auto line = demo.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               limit - std::chrono::steady_clock::now()))) {
        const double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (auto p = Parse_Probe(*line)) probe = p;
        else if (line->rfind("list ", 0) == 0) lines.push_back({at, *line});
    }
    const auto ended = demo.Wait(std::chrono::seconds(10));
    idle.Stop();
    if (!ended) {
        std::fprintf(stderr, "demo_bench: the demo did not end within %lld minutes\n",
                     static_cast<long long>(kRun_Limit.count()));
        return 1;
    }
    const bench::Sim_Report r = sim.Stop();

    const double wallMs = ended->wallS * 1000.0;
    std::printf("A whole upgrade: orvane-demo --attach <pty> --autorun --probe against orvane-sim\n"
                "(default units, wire-time emulation at %u baud, the reset answered)\n\n",
                kBaud);
    std::printf("  %-44s %12.1f\n", "the demo's life as a process", wallMs);
    if (probe) std::printf("  %-44s %12.1f\n", "of which its event loop ran", probe->spanS * 1000.0);
    std::printf("\n");
    const double floor = bench::Print_Floor(r);
    std::printf("\n  requests %u, replies %u, unanswered %u; above the floor %.1f ms, %.3f ms per request\n",
                r.Requests(), r.Replies(), r.unanswered, wallMs - floor,
                r.Requests() ? (wallMs - floor) / r.Requests() : 0.0);

    const double ratio = wallMs / floor;
    const double cpuPercent = 100.0 * ended->CpuS() / ended->wallS;
    std::printf("\n  wall time / floor          %8.4f    (target <= %.2f: %s)\n", ratio, kTarget_Ratio,
                Verdict(ratio <= kTarget_Ratio));
    if (probe)
        std::printf("  event loop time / floor    %8.4f\n", probe->spanS * 1000.0 / floor);
    std::printf("  CPU time                   %8.2f s  = %.2f%% of one core (target < %.0f%%: %s)\n", ended->CpuS(),
                cpuPercent, kTarget_Cpu_Percent, Verdict(cpuPercent < kTarget_Cpu_Percent));
    std::printf("  peak resident memory       %8.1f MiB (target < %.0f MiB: %s)\n", ended->PeakRssMiB(),
                kTarget_Peak_MiB, Verdict(ended->PeakRssMiB() < kTarget_Peak_MiB));
    if (probe) {
        const double endMs = (probe->endS - std::chrono::duration<double>(started.time_since_epoch()).count()) * 1000.0;
        std::printf("  longest event-loop gap     %8.1f ms  (10 ms probe; target <= %.0f ms: %s),\n"
                    "                             ending %.1f ms after the demo started\n",
                    probe->longestGapMs, kTarget_Stall_Ms, Verdict(probe->longestGapMs <= kTarget_Stall_Ms), endMs);
        const auto same = idle.Longest_Overlapping(probe->endS - probe->longestGapMs / 1000.0, probe->endS);
        std::printf("  baseline: an idle 10 ms ticker beside it had its longest gap %.1f ms;\n"
                    "            over the demo's longest gap its own longest was %.1f ms;\n"
                    "            it woke %.3f ms late on average (the machine's load)\n",
                    idle.Longest().ms, same.ms, idle.Mean_Lateness_Ms());
    }
    Print_Timeline(lines);

    bool ok = true;
    if (!ended->exited || ended->code != 0) {
        std::printf("FAILED: the demo ended with %s %d\n", ended->exited ? "exit status" : "signal", ended->code);
        ok = false;
    }
    if (!probe) {
        std::printf("FAILED: the demo printed no probe line\n");
        ok = false;
    }
    for (int slot = 1; slot <= 3; ++slot) {
        if (r.flashMatchesImage[static_cast<std::size_t>(slot)] != true) {
            std::printf("FAILED: slot %d's flash does not hold the package image\n", slot);
            ok = false;
        }
    }
    for (const std::string& v : r.violations) {
        std::printf("violation: %s\n", v.c_str());
        ok = false;
    }
    for (const std::string& o : r.observations) std::printf("observation: %s\n", o.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string simProgram = ORVANE_SIM_PROGRAM;
    std::string demoProgram = ORVANE_DEMO_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc) {
            simProgram = argv[++i];
        } else if (std::strcmp(argv[i], "--demo") == 0 && i + 1 < argc) {
            demoProgram = argv[++i];
        } else {
            std::fprintf(stderr, "usage: demo_bench [--sim PATH] [--demo PATH]\n");
            return 2;
        }
    }
    try {
        return Run(simProgram, demoProgram);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo_bench: %s\n", e.what());
        return 1;
    }
}
