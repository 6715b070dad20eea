// Programming benchmark: CPU-1 through its bootloader and CPU-2 through its
// 16-register mailbox, with the updater's own protocol code and serial
// settings (115200 baud, 10 ms read interval), against the virtual unit in a
// process of its own with wire-time emulation at 115200 baud.
//
// The baseline is the protocol floor the unit itemises for what it was sent:
// every request and reply at 10 bit times a byte, one read interval per reply
// (the updater learns that a reply has ended only from the line's silence),
// and the waits the updater makes on purpose (100 ms before each boot-mode
// status read, 100 ms before the data stream). The unit is told to answer
// the bootloader reset, so no time-out enters the run. The 8 s the upgrade
// waits for CPU-1 to restart is a wait of the upgrade sequence, not of the
// programming; it is not made here and is left out of the floor.
//
// What runs, in order:
//   CPU-1 (in its bootloader): erase the program range, write every block,
//     boot mode off, reset;
//   the identity read, which gives CPU-1's new version (v2.30: the 16-register
//     mailbox form);
//   CPU-2: boot-mode command and status read (100 ms apart) until in boot
//     mode, the image stream, erase and status reads until done, start
//     programming and status reads until done.
// Each request goes through the updater's own code; the loops that poll the
// status words are the benchmark's own, back to back and without the
// upgrade's stall watch (demo_bench times the whole upgrade as it runs).
//
// The machine is shared: an idle thread ticks every 10 ms beside the run, and
// how late it wakes shows the load the run met (an exchange waits for about
// five wake-ups: the unit's on the request and when its reply is due, the
// receive thread's on the reply and after the read interval, the main
// thread's on the reply's block).
//
// Usage: program_bench [--sim PATH]   (default: the orvane-sim of this build)
#include "app/util/cpu_timer.h"
#include "app/util/gen_lib.h"
#include "bench/idle_probe.h"
#include "bench/stats.h"
#include "bench/sim_process.h"
#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "firmware/mailbox.h"
#include "firmware/mailbox_programming.h"
#include "firmware/package_init.h"
#include "link/modbus_frames.h"
#include "link/modbus_rtu.h"
#include "tests/comms/pty_fixture.h"
#include "tests/support/recording_progress.h"

#include <QCoreApplication>


#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using firmware::kCPU1;
using firmware::kCPU2;

constexpr std::uint16_t kCPU1_Model = 6101;
constexpr const char* kCPU1_Versions = "6101:230:230";  // runs v2.30 after its reset
constexpr unsigned kBaud = 115200;
constexpr std::uint32_t kRead_Interval_Ms = 10;  // the updater's
constexpr std::uint16_t kIdentity_Timeout = 15;
constexpr int kMax_Empty_Polls = 100;        // as the upgrade: then it gives up
constexpr int kMax_Busy_Polls = 100000;      // a bound so a stuck unit ends the run
constexpr double kTarget = 1.05;

// The updater's side of the line: its serial component as the window sets it
// up, the slot state of its package with CPU-1 identified as kCPU1_Model,
// and a progress list that keeps every bar value.
struct Updater {
    comms::TKbrnComms kc;
    firmware::Slot_State state;
    testsupport::Recording_Progress progress;
    std::vector<double> blockTrips;  // data-block round trips, ms

    Updater()
    {
        const firmware::Package pkg;
        firmware::Load_Package(state, pkg, {});
        firmware::Init_CPU1_Mem(state, pkg, kCPU1_Model, {});
        kc.pCommPort = comms::TComport::COM1;
        kc.pBaudRate = kBaud;
        kc.pParity = comms::TParity::None;
        kc.pDataBits = 8;
        kc.pStopBits = comms::TStopBits::sb1;
        kc.pRxBuffSize = 0x4000;
        kc.pInterCharTime = kRead_Interval_Ms;
    }

    // "" when CPU-1 ends programmed and reset.
    std::string Program_CPU1()
    {
        progress.Add_Item(QStringLiteral("Erasing Program Memory......"));
        if (!firmware::Erase_Program_Memory(&kc, state, kCPU1, &progress)) return "CPU-1 erase failed";
        progress.Add_Item(QStringLiteral("Sending New Firmware......"));
        if (!firmware::Send_Program_Data(&kc, state, kCPU1, &progress)) return "CPU-1 write failed";
        firmware::Disable_Boot_Mode(&kc);
        firmware::Reset_Unit(&kc);
        return "";
    }

    // "" when CPU-1 answers with its model; its version picks the mailbox form.
    std::string Identify_CPU1()
    {
        std::array<std::uint16_t, 2> id{};
        if (MB_Read_Regs(&kc, static_cast<std::uint8_t>(state.MB_FW_Slv), MB_Read_Holding,
                         state.MB_FW_Off, 2, kIdentity_Timeout, id) != 1)
            return "CPU-1 gave no identity after its reset";
        state.KX_Number[kCPU1] = id[0];
        state.FW_Version[kCPU1] = id[1];
        if (id[1] < firmware::kMailbox_Long_Form_Version)
            return "CPU-1 runs v" + std::to_string(id[1]) + ": not the 16-register form";
        return "";
    }

    // Status reads until the operation completes, back to back as the
    // upgrade's follow steps make them.
    std::string Follow(const char* what)
    {
        int empty = 0;
        for (int busy = 0; busy < kMax_Busy_Polls;) {
            std::array<std::uint16_t, 2> sw{};
            if (firmware::Get_MB_Status_Words(&kc, state, kCPU2, sw) != 1) return std::string(what) + ": no status";
            switch (firmware::Decode_Status(sw[0], sw[1])) {
            case firmware::Mailbox_Status::Complete: progress.Set_Last_Bar(100); return "";
            case firmware::Mailbox_Status::Corrupt: return std::string(what) + ": data corrupt";
            case firmware::Mailbox_Status::None:
                if (++empty == kMax_Empty_Polls) return std::string(what) + ": no status";
                break;
            case firmware::Mailbox_Status::In_Progress:
                empty = 0;
                ++busy;
                progress.Set_Last_Bar(firmware::Status_Progress(state.PMem_Store[kCPU2], sw[1]));
                break;
            }
        }
        return std::string(what) + ": still in progress";
    }

    // "" when CPU-2 ends programmed.
    std::string Program_CPU2()
    {
        for (int empty = 0;; ++empty) {
            if (empty == kMax_Empty_Polls) return "CPU-2 boot mode: no status";
            if (firmware::Send_MB_BootEnable2(&kc, state, kCPU2) != 1) return "CPU-2 boot mode refused";
            Pumped_Delay(Scaled_Wait(100));
            std::array<std::uint16_t, 2> sw{};
            if (firmware::Get_MB_Status_Words(&kc, state, kCPU2, sw) != 1) return "CPU-2 boot mode: no status";
            const auto st = firmware::Decode_Status(sw[0], sw[1]);
            if (st == firmware::Mailbox_Status::Complete) break;
            if (st == firmware::Mailbox_Status::Corrupt) return "CPU-2 boot mode refused";
        }

        // The window's delay and interval timer; each round trip goes to a
        // list instead of the window's hidden labels.
        firmware::Transfer_Hooks hooks;
        hooks.Delay = Pumped_Delay;
        hooks.Timer_Reset = CPU_Timer_Reset;
        hooks.Timer_Start = CPU_Timer_Start;
        hooks.Timer_Read = [this] {
            blockTrips.push_back(CPU_Timer_Elapsed() * 1000.0);
            return firmware::Round_Trip{};
        };
        progress.Add_Item(QStringLiteral("Sending New Firmware for CPU-2......"));
        if (firmware::Send_MB_SendProgData2(&kc, state, kCPU2, progress, hooks) != 1) return "CPU-2 stream failed";

        progress.Add_Item(QStringLiteral("Erasing CPU-2......"));
        if (firmware::Send_MB_Erase_Prog(&kc, state, kCPU2) != 1) return "CPU-2 erase refused";
        if (auto e = Follow("CPU-2 erase"); !e.empty()) return e;
        progress.Add_Item(QStringLiteral("Reprogramming CPU-2......"));
        if (firmware::Send_MB_Start_Prog(&kc, state, kCPU2) != 1) return "CPU-2 programming refused";
        return Follow("CPU-2 programming");
    }
};

std::vector<std::string> Sim_Options()
{
    return {"--emulate-wire", "--baud", std::to_string(kBaud), "--read-interval-ms", std::to_string(kRead_Interval_Ms),
            "--bootloader", "--cpu1", kCPU1_Versions, "--answer-reset", "--package", ORVANE_PACKAGE_DIR};
}

int Run(const std::string& simProgram)
{
    Updater u;
    bench::Sim_Process sim(simProgram, Sim_Options());
    testsupport::ScopedComPorts map{{{1, sim.Line()}}};
    if (!u.kc.OpenComm()) {
        std::fprintf(stderr, "program_bench: %s did not open\n", sim.Line().c_str());
        return 1;
    }

    bench::Idle_Probe idle;
    const double cpu0 = bench::Cpu_Seconds();
    const auto t0 = Clock::now();
    std::string failure = u.Program_CPU1();
    const auto t1 = Clock::now();
    if (failure.empty()) failure = u.Identify_CPU1();
    const auto t2 = Clock::now();
    if (failure.empty()) failure = u.Program_CPU2();
    const auto t3 = Clock::now();
    const double cpu = bench::Cpu_Seconds() - cpu0;
    idle.Stop();
    u.kc.CloseComm();
    const bench::Sim_Report r = sim.Stop();

    const double wall = bench::Ms(t3 - t0);
    std::printf("Programming CPU-1 (bootloader) and CPU-2 (16-register mailbox) against orvane-sim,\n"
                "wire-time emulation at %u baud, read interval %u ms\n\n",
                kBaud, kRead_Interval_Ms);
    std::printf("  %-44s %12.1f\n", "CPU-1: erase, write, boot mode off, reset", bench::Ms(t1 - t0));
    std::printf("  %-44s %12.1f\n", "identity read (mailbox form)", bench::Ms(t2 - t1));
    std::printf("  %-44s %12.1f\n", "CPU-2: boot mode, stream, erase, programming", bench::Ms(t3 - t2));
    std::printf("  %-44s %12.1f\n\n", "wall time", wall);
    const double floor = bench::Print_Floor(r, {"resetWaitMs"});

    const unsigned replies = r.Replies();
    std::printf("\n  requests %u (bl-erase %u, bl-write %u, mb-data %u, status %u), replies %u, unanswered %u\n",
                r.Requests(), r.Requests("bl-erase"), r.Requests("bl-write"), r.Requests("mb-data"),
                r.Requests("status"), replies, r.unanswered);
    std::printf("  above the floor: %.1f ms, %.3f ms per reply\n", wall - floor,
                replies ? (wall - floor) / replies : 0.0);
    const bench::Spread trips = bench::Spread_Of(u.blockTrips);
    const double blockFloor = bench::Long_Data_Block_Floor_Ms(kBaud, kRead_Interval_Ms);
    std::printf("  CPU-2 data blocks (%zu): round trip median %.3f, mean %.3f, p99 %.3f ms;"
                " floor %.3f ms each\n",
                u.blockTrips.size(), trips.median, trips.mean, trips.p99, blockFloor);
    std::printf("  updater CPU time %.2f s (%.1f%% of one core)\n", cpu, 100.0 * cpu * 1000.0 / wall);
    std::printf("  baseline: an idle 10 ms ticker beside the run woke %.3f ms late on average, %.1f ms at worst\n",
                idle.Mean_Lateness_Ms(), idle.Longest().ms - 10.0);
    const double ratio = wall / floor;
    std::printf("\n  wall time / floor = %.4f  (target <= %.2f: %s)\n", ratio, kTarget,
                ratio <= kTarget ? "met" : "MISSED");

    bool ok = failure.empty();
    if (!ok) std::printf("\nFAILED: %s\n", failure.c_str());
    for (int slot : {kCPU1, kCPU2}) {
        if (r.flashMatchesImage[static_cast<std::size_t>(slot)] != true) {
            std::printf("FAILED: slot %d's flash does not hold the package image\n", slot);
            ok = false;
        }
    }
    for (int i = 0; i < u.progress.Count(); ++i) {
        const auto& bar = u.progress.bars[static_cast<std::size_t>(i)];
        if (bar.values.empty() || bar.values.back() != 100) {
            std::printf("FAILED: the bar of \"%s\" ended below 100\n", qPrintable(u.progress.Caption(i)));
            ok = false;
        }
    }
    for (const std::string& v : r.violations) {
        std::printf("violation: %s\n", v.c_str());
        ok = false;
    }
    if (r.unanswered != 0) ok = false;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string simProgram = ORVANE_SIM_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc) {
            simProgram = argv[++i];
        } else {
            std::fprintf(stderr, "usage: program_bench [--sim PATH]\n");
            return 2;
        }
    }
    CPU_Timer_Init();
    try {
        return Run(simProgram);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "program_bench: %s\n", e.what());
        return 1;
    }
}
