// Units plugged into a station at once: `orvane-updater --station --cli
// --json` on a tree of virtual FTDI adapters, each unit a virtual unit of its
// own (orvane-sim, wire-time emulation at 115200 baud, CPU-1 and CPU-2
// already current so that only the HMI is programmed). Two ways to plug:
//
// - Adapters with their units: the adapters of 1, 4 and 8 units are plugged
//   together once the station watches its device folder. A new adapter is
//   asked at once, so this measures the runs side by side: the time from the
//   plug to the last unit's "passed" against one unit alone, in the same run
//   (target: eight take at most 1.2 times as long as one).
// - Units behind adapters already there: 16 units are plugged at once behind
//   16 of 32 adapters that the station has been probing empty for 5 s (the
//   adapters appeared together, so the plug falls just after a probe of each
//   began: near the longest wait); the other 16 stay empty, so their silent
//   probes (about 2.7 s each) go on throughout. Measured: from the plug to
//   each unit's "taken" (target: at most one probe period plus one silent
//   probe, 2 + 2.7 s, for every unit, as for one unit behind one adapter),
//   and from the plug to the last pass against one unit plugged alone behind
//   one adapter (target 1.15). Where the time goes is printed beside: the
//   probes' own cycle on the empty lines as this machine runs it (from one
//   identification read to the next on a line, seen from the line's far
//   side), the runs' own time from "taken" to "passed" (median, longest) and
//   the share of the machine's cores that the station, its runs and the
//   units used meanwhile (from /proc; the rest of the machine is not ours).
//
// Each configuration runs --rounds times (3 by default); the figures are the
// medians of the rounds with their spread (lowest to highest).
//
// Also measured for each station: its own CPU time (user + system, from
// /proc/<pid>/stat just before it is stopped) as a share of one core over its
// life (target at most 5 %), its peak resident memory (VmHWM), and the
// largest and the mean peak of its runs (their VmHWM, sampled every 500 ms).
// All come from /proc while the processes live: the station's rusage at its
// end would count the runs it reaped as its own.
//
// Each station gets a fresh device tree and a fresh state folder (the runs'
// logs, the journal). The benchmark fails when a unit does not pass (a "unit"
// event other than its one "taken" and one "passed"), when a unit's HMI flash
// does not hold the package or the unit saw a protocol violation (a probe
// into a run would be one), or when the station's summary or exit code
// disagree; a missed target is printed, not failed, since a shared two-core
// machine misses it by load alone.
//
// With --forward instead: eight units with the journal forwarded to a
// PostgreSQL server of the benchmark's own on loopback (as root) against
// the same without, rounds interleaved: plug to the last pass and the
// station's CPU time, medians with their spread.
//
// Usage: station_bench [--sim PATH] [--updater PATH] [--rounds N] [--forward]   (default: this build's, 3)
#include "bench/child_process.h"
#include "bench/sim_process.h"
#include "bench/stats.h"
#include "sim/adapter_tree.h"
#include "tests/support/pg_cluster.h"

#include <QCoreApplication>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kBaud = 115200;
constexpr double kTarget_Ratio = 1.2;         // eight units plugged with their adapters, against one
constexpr double kTarget_Behind_Ratio = 1.15;  // sixteen units behind waiting adapters, against one
// One probe period and one silent probe of the station's defaults: the
// identification read's 1.6 s and the bootloader's identity query's 1.1 s.
constexpr double kTarget_Taken_S = 2.0 + 2.7;
constexpr double kTarget_Cpu_Percent = 5;
// How long the station probes the empty adapters before the units are
// plugged behind them, so that the plug falls at any point of their probes.
constexpr auto kProbing_Before_Plug = std::chrono::seconds(5);
// CPU-1 and CPU-2 as the package has them: only the HMI is programmed.
const std::vector<std::string> kHmi_Only{"--cpu1", "6101:230:230", "--cpu2", "6087:224:224"};
constexpr std::size_t kHmi_Slot = 3;

constexpr auto kReady_Limit = std::chrono::seconds(30);  // the station's start, to its device watch
constexpr auto kPass_Limit = std::chrono::minutes(15);   // from the plug to the last pass
constexpr auto kEnd_Limit = std::chrono::seconds(30);    // from the interrupt to its end
constexpr auto kSample_Interval = milliseconds(500);     // of the runs' memory
// Apart enough that the station relays both interrupts to its runs, within
// the 3 s in which it counts the second.
constexpr auto kSecond_Interrupt_Gap = milliseconds(500);
constexpr auto kStop_Runs_Limit = std::chrono::minutes(2);

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

milliseconds Until(Clock::time_point t)
{
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(t - Clock::now()));
}

std::optional<std::string> Read_File(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What /proc/<pid>/stat says of a process: its parent, and its own CPU time
// (its threads', not its reaped children's) in clock ticks.
struct Proc_Stat {
    pid_t ppid = 0;
    unsigned long long cpuTicks = 0;
};

std::optional<Proc_Stat> Read_Stat(pid_t pid)
{
    const auto text = Read_File("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces and ')'.
    const auto close = text ? text->rfind(')') : std::string::npos;
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    std::string state;
    long long skip = 0;
    Proc_Stat s;
    unsigned long long utime = 0, stime = 0;
    fields >> state >> s.ppid;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    fields >> utime >> stime;
    if (!fields) return std::nullopt;
    s.cpuTicks = utime + stime;
    return s;
}

// The process's peak resident set (VmHWM) in MiB.
std::optional<double> Peak_Rss_MiB(pid_t pid)
{
    const auto text = Read_File("/proc/" + std::to_string(pid) + "/status");
    const auto at = text ? text->find("\nVmHWM:") : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(text->c_str() + at + 7, nullptr) / 1024.0;  // counted in KiB
}

// The processes whose parent is `parent`, found by a scan of /proc (this
// kernel may keep no children lists).
std::vector<pid_t> Children_Of(pid_t parent)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        // A process that ended meanwhile has no stat left: passed over.
        if (const auto s = Read_Stat(pid); s && s->ppid == parent) out.push_back(pid);
    }
    return out;
}

// Whether one of the process's inotify descriptors watches the folder with
// inode `inode`: the station's device watch is in place.
bool Watches(pid_t pid, ino_t inode)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError).string() != "anon_inode:inotify") continue;
        const auto info = Read_File(proc + "/fdinfo/" + fd.path().filename().string());
        std::istringstream lines(info.value_or(std::string()));
        for (std::string line; std::getline(lines, line);) {
            // "inotify wd:1 ino:5a3 sdev:..." with the inode in hexadecimal.
            const auto at = line.find(" ino:");
            if (line.rfind("inotify ", 0) == 0 && at != std::string::npos &&
                std::strtoull(line.c_str() + at + 5, nullptr, 16) == inode)
                return true;
        }
    }
    return false;
}

// Whether the process is a unit's run: its command line names the port. A
// station's child is not one before its exec (it is a copy of the station);
// the benchmark itself starts no program with --port.
bool Is_Run(pid_t pid)
{
    const auto cmdline = Read_File("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline && cmdline->find(std::string("\0--port\0", 8)) != std::string::npos;
}

// Runs a station left behind when it ended mid-run (a crash, a kill): this
// process is their subreaper, so they are its children now. Each is killed
// with its process group and reaped.
void End_Orphaned_Runs()
{
    for (const pid_t run : Children_Of(::getpid())) {
        if (!Is_Run(run)) continue;
        std::fprintf(stderr, "station_bench: killing run %d, left behind by its station\n", static_cast<int>(run));
        ::kill(-run, SIGKILL);  // each run leads a group of its own
        ::kill(run, SIGKILL);   // one caught before it made its group
        ::waitpid(run, nullptr, 0);
    }
}

// The peak resident memory of each run a station started, sampled while the
// runs live.
class Run_Memory {
public:
    void Sample(pid_t station)
    {
        for (const pid_t child : Children_Of(station)) {
            if (!Is_Run(child)) continue;
            if (const auto peak = Peak_Rss_MiB(child)) peakMiB_[child] = std::max(peakMiB_[child], *peak);
        }
    }
    std::size_t Runs() const { return peakMiB_.size(); }
    double Largest() const
    {
        double most = 0;
        for (const auto& [pid, mib] : peakMiB_) most = std::max(most, mib);
        return most;
    }
    double Mean() const
    {
        double sum = 0;
        for (const auto& [pid, mib] : peakMiB_) sum += mib;
        return peakMiB_.empty() ? 0.0 : sum / static_cast<double>(peakMiB_.size());
    }

private:
    std::map<pid_t, double> peakMiB_;
};

// The station as a program of its own, with its runs. Ended in order by
// Finish(); on any other path (a failed unit, a time-out, an exception) the
// destructor stops it as a person would, with two interrupts, which stop its
// runs, and kills what is still there after that. Runs have process groups
// of their own and outlive a station that died or was killed: they are
// ended too.
class Station_Process {
public:
    explicit Station_Process(const std::string& updater)
        : started_(Clock::now()), process_(updater, {"--station", "--cli", "--json"}, true)
    {
    }
    ~Station_Process()
    {
        if (!ended_) Stop_Runs_And_Station();
        End_Orphaned_Runs();
    }
    Station_Process(const Station_Process&) = delete;
    Station_Process& operator=(const Station_Process&) = delete;

    pid_t Pid() const { return process_.Pid(); }
    Clock::time_point Started() const { return started_; }

    // The next line of its output within `timeout`; nullopt on time-out. Its
    // end (no more output, the process gone) throws.
    std::optional<std::string> Next_Line(milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        if (auto line = process_.ReadLine(timeout)) return line;
        // Either the time-out or the end of its output: the rest of the
        // time is slept on the process itself.
        if (const auto e = process_.Wait(Until(deadline))) {
            ended_ = true;
            throw std::runtime_error("the station ended by itself with " +
                                     std::string(e->exited ? "exit code " : "signal ") + std::to_string(e->code));
        }
        return std::nullopt;
    }

    // Sleeps for `timeout` unless the station ends; its end throws.
    void Sleep(milliseconds timeout) { (void)Next_Line(timeout); }

    // One interrupt (Ctrl-C): with no run left it prints its summary and
    // ends. Returns the summary and its exit.
    std::pair<std::optional<QJsonObject>, bench::Child_Exit> Finish()
    {
        ::kill(Pid(), SIGINT);
        std::optional<QJsonObject> summary;
        const auto deadline = Clock::now() + kEnd_Limit;
        while (const auto line = process_.ReadLine(Until(deadline))) {
            const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
            if (e.value(QStringLiteral("event")).toString() == QStringLiteral("summary")) summary = e;
        }
        const auto e = process_.Wait(Until(deadline));
        if (!e) throw std::runtime_error("the station did not end after its interrupt");
        ended_ = true;
        return {summary, *e};
    }

private:
    void Stop_Runs_And_Station()
    {
        const pid_t pid = Pid();
        ::kill(pid, SIGINT);
        Drain(Clock::now() + kSecond_Interrupt_Gap);
        // Once reaped its number may be another process's.
        if (process_.Wait(milliseconds(0))) return;
        ::kill(pid, SIGINT);
        // Its output is read meanwhile so that it never blocks on a full pipe.
        Drain(Clock::now() + kStop_Runs_Limit);
        if (process_.Wait(milliseconds(0))) return;
        std::fprintf(stderr, "station_bench: the station did not stop its runs; killing it\n");
        process_.Stop(milliseconds(0));
    }
    void Drain(Clock::time_point until)
    {
        while (process_.ReadLine(Until(until))) {
        }
        (void)process_.Wait(Until(until));
    }

    Clock::time_point started_;
    bench::Child_Process process_;
    bool ended_ = false;
};

// A pseudo-terminal where nothing answers: an adapter with no unit behind it.
class Empty_Line {
public:
    Empty_Line()
    {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pseudo-terminal");
    }
    ~Empty_Line()
    {
        ::close(master_);
        ::close(slave_);
    }
    Empty_Line(const Empty_Line&) = delete;
    Empty_Line& operator=(const Empty_Line&) = delete;
    std::string Path() const { return ::ttyname(slave_); }
    int Far_Side() const { return master_; }

private:
    int master_ = -1;
    int slave_ = -1;
};

// The far side of the empty adapters' lines: when each probe's
// identification read arrives there. From one to the next on a line is one
// probe period plus one silent probe, as the station and this machine run
// them at that moment. A thread of its own sleeps in poll() on the lines.
class Probe_Clock {
public:
    explicit Probe_Clock(const std::vector<int>& lines) : fds_(lines), reads_(lines.size())
    {
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        for (const int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Probe_Clock()
    {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    Probe_Clock(const Probe_Clock&) = delete;
    Probe_Clock& operator=(const Probe_Clock&) = delete;

    // The cycles (s) that overlap the time from `from` to `to`, on every
    // line (the last one on a line, not ended yet, up to now).
    std::vector<double> Cycles(Clock::time_point from, Clock::time_point to) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<double> out;
        for (const auto& line : reads_) {
            for (std::size_t i = 0; i < line.size(); ++i) {
                const Clock::time_point end = i + 1 < line.size() ? line[i + 1] : Clock::now();
                if (end >= from && line[i] <= to) out.push_back(std::chrono::duration<double>(end - line[i]).count());
            }
        }
        return out;
    }

private:
    void Run()
    {
        std::vector<pollfd> polled;
        for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
        polled.push_back({stop_[0], POLLIN, 0});
        std::vector<Clock::time_point> lastByte(fds_.size());
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            if (::poll(polled.data(), polled.size(), -1) < 0) continue;
            if (polled.back().revents != 0) return;
            const auto now = Clock::now();
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (polled[i].revents == 0) continue;
                const ssize_t n = ::read(fds_[i], buffer.data(), buffer.size());
                if (n <= 0) continue;
                // A request after a silence: a Modbus read (function 3) is
                // the identification, a frame beginning DLE STX the
                // bootloader's query.
                const bool fresh = lastByte[i] == Clock::time_point{} || now - lastByte[i] > milliseconds(500);
                if (fresh && n >= 2 && buffer[0] != 0x10 && buffer[1] == 3) {
                    std::lock_guard<std::mutex> hold(lock_);
                    reads_[i].push_back(now);
                }
                lastByte[i] = now;
            }
        }
    }

    std::vector<int> fds_;
    int stop_[2] = {-1, -1};
    mutable std::mutex lock_;
    std::vector<std::vector<Clock::time_point>> reads_;
    std::thread thread_;
};

// The CPU time (clock ticks) of this benchmark's whole tree of processes:
// every living descendant's own, and what the station's reaped runs used
// (its cutime and cstime). The benchmark's own thread is left out: it only
// reads.
unsigned long long Tree_Cpu_Ticks(pid_t station)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, unsigned long long> ticks;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (const auto st = Read_Stat(pid)) {
            parent[pid] = st->ppid;
            ticks[pid] = st->cpuTicks;
        }
    }
    const pid_t self = ::getpid();
    unsigned long long sum = 0;
    for (const auto& [pid, t] : ticks) {
        pid_t up = parent[pid];
        for (int depth = 0; depth < 8 && up > 1 && up != self; ++depth) up = parent.count(up) ? parent[up] : 0;
        if (up == self) sum += t;
    }
    // Reaped children of the station: fields 16 and 17 of its stat.
    const auto text = Read_File("/proc/" + std::to_string(station) + "/stat");
    const auto close = text ? text->rfind(')') : std::string::npos;
    if (close != std::string::npos) {
        std::istringstream fields(text->substr(close + 1));
        std::string state;
        long long skip = 0;
        unsigned long long cutime = 0, cstime = 0;
        fields >> state;
        for (int i = 0; i < 12; ++i) fields >> skip;  // ppid .. stime
        fields >> cutime >> cstime;
        if (fields) sum += cutime + cstime;
    }
    return sum;
}

struct Config {
    int units = 0;
    int empty = 0;        // adapters that stay empty
    bool behind = false;  // units plugged behind adapters already there
};

struct Figures {
    Config config;
    double plugToLastPassS = 0;
    std::vector<double> takenS;  // from the plug to each unit's "taken"
    std::vector<double> runS;    // from each unit's "taken" to its "passed"
    std::vector<double> cycleS;  // the probes' cycles on the empty lines, from the plug to the last "taken"
    double ourCpuPercent = 0;    // of the machine's cores used by the station, its runs and the units, plug to last pass
    double stationCpuS = 0;
    double stationWallS = 0;
    double stationPeakMiB = 0;
    Run_Memory runs;
    double Cpu_Percent() const { return 100.0 * stationCpuS / stationWallS; }
};

std::string Serial_Of(int n) { return "STBENCH" + std::to_string(n); }

double Seconds_Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Puts `line` behind ttyUSB<n> in one step (a new link renamed over the
// old), as a unit is plugged into a bench cable whose adapter stays.
void Connect(const sim::Adapter_Tree& tree, int n, const std::string& line)
{
    const auto node = tree.Root() / "dev" / ("ttyUSB" + std::to_string(n));
    const auto next = tree.Root() / ("ttyUSB" + std::to_string(n) + ".next");
    std::filesystem::create_symlink(line, next);
    std::filesystem::rename(next, node);
}

// Plugs the configuration's units into a fresh station at once and follows
// them to their passes; nullopt (with the reason on stderr) when a unit or
// the station failed.
std::optional<Figures> Run_Station(const Config& config, const std::string& simProgram, const std::string& updater)
{
    const int count = config.units;
    QTemporaryDir state;  // the runs' logs and the journal
    if (!state.isValid()) throw std::runtime_error("no temporary folder for the station's state");
    ::setenv("XDG_STATE_HOME", state.path().toLocal8Bit().constData(), 1);
    sim::Adapter_Tree tree;
    // The station watches the device folder from its start.
    const std::filesystem::path dev = tree.Root() / "dev";
    std::filesystem::create_directories(dev);
    ::setenv("ORVANE_DEVICE_ROOT", tree.Root().c_str(), 1);
    struct stat devStat {};
    if (::stat(dev.c_str(), &devStat) != 0) throw std::runtime_error("cannot read the device folder");

    std::vector<std::unique_ptr<bench::Sim_Process>> units;
    std::vector<std::string> options{"--emulate-wire", "--baud", std::to_string(kBaud), "--package", ORVANE_PACKAGE_DIR};
    options.insert(options.end(), kHmi_Only.begin(), kHmi_Only.end());
    for (int i = 0; i < count; ++i) units.push_back(std::make_unique<bench::Sim_Process>(simProgram, options));
    // The empty adapters, and with `behind` the units' adapters too, are
    // there before the station starts, with nothing behind them.
    std::vector<std::unique_ptr<Empty_Line>> lines;
    const int present = config.empty + (config.behind ? count : 0);
    for (int i = 0; i < present; ++i) {
        lines.push_back(std::make_unique<Empty_Line>());
        const int n = config.behind ? i : count + i;
        tree.Add_Adapter(n, "FTDI", lines.back()->Path(), i < count && config.behind ? Serial_Of(n) : "EMPTY" + std::to_string(n));
    }

    std::vector<int> staysEmpty;
    for (std::size_t i = config.behind ? static_cast<std::size_t>(count) : 0; i < lines.size(); ++i)
        staysEmpty.push_back(lines[i]->Far_Side());
    const Probe_Clock probes(staysEmpty);

    // Declared after the units and the tree: it and its runs end first.
    Station_Process station(updater);
    const auto readyBy = Clock::now() + kReady_Limit;
    while (!Watches(station.Pid(), devStat.st_ino)) {
        if (Clock::now() >= readyBy) throw std::runtime_error("the station did not start watching its device folder");
        station.Sleep(milliseconds(50));
    }
    if (present > 0) station.Sleep(std::chrono::duration_cast<milliseconds>(kProbing_Before_Plug));

    Figures f;
    f.config = config;
    const unsigned long long cpuAtPlug = Tree_Cpu_Ticks(station.Pid());
    const auto plugged = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string line = units[static_cast<std::size_t>(i)]->Line();
        if (config.behind)
            Connect(tree, i, line);
        else
            tree.Add_Adapter(i, "FTDI", line, Serial_Of(i));
    }

    std::map<std::string, std::vector<std::string>> states;  // each unit's events, by serial number
    std::map<std::string, Clock::time_point> taken;
    Clock::time_point lastTaken;
    int passed = 0;
    Clock::time_point lastPass;
    const auto passBy = plugged + kPass_Limit;
    auto nextSample = plugged;
    while (passed < count) {
        const auto now = Clock::now();
        if (now >= passBy) {
            std::fprintf(stderr, "%d unit(s): %d passed within %lld s\n", count, passed,
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPass_Limit).count()));
            return std::nullopt;
        }
        if (now >= nextSample) {
            f.runs.Sample(station.Pid());
            nextSample = now + kSample_Interval;
        }
        const auto line = station.Next_Line(Until(std::min(nextSample, passBy)));
        if (!line) continue;
        const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
        if (e.value(QStringLiteral("event")).toString() != QStringLiteral("unit")) continue;
        const std::string serial = e.value(QStringLiteral("serial")).toString().toStdString();
        const std::string s = e.value(QStringLiteral("state")).toString().toStdString();
        auto& seen = states[serial];
        seen.push_back(s);
        const bool expected = (seen.size() == 1 && s == "taken") || (seen.size() == 2 && s == "passed");
        if (!expected) {
            std::fprintf(stderr, "%d unit(s): unit %s went %s: %s\n", count, serial.c_str(), s.c_str(), line->c_str());
            return std::nullopt;
        }
        if (s == "taken") {
            taken[serial] = Clock::now();
            f.takenS.push_back(Seconds_Since(plugged));
            if (static_cast<int>(taken.size()) == count) lastTaken = Clock::now();
        } else {
            ++passed;
            lastPass = Clock::now();
            f.runS.push_back(std::chrono::duration<double>(lastPass - taken[serial]).count());
        }
    }
    f.plugToLastPassS = std::chrono::duration<double>(lastPass - plugged).count();
    if (!staysEmpty.empty()) f.cycleS = probes.Cycles(plugged, lastTaken);
    const unsigned long long cpuAtPass = Tree_Cpu_Ticks(station.Pid());
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    f.ourCpuPercent = 100.0 * static_cast<double>(cpuAtPass - std::min(cpuAtPass, cpuAtPlug)) /
                      static_cast<double>(::sysconf(_SC_CLK_TCK)) / f.plugToLastPassS / static_cast<double>(cores);

    // The station's own figures just before it is stopped.
    const auto sampled = Clock::now();
    const auto stat = Read_Stat(station.Pid());
    const auto peak = Peak_Rss_MiB(station.Pid());
    if (!stat || !peak) throw std::runtime_error("cannot read the station's /proc entries");
    f.stationCpuS = static_cast<double>(stat->cpuTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    f.stationWallS = std::chrono::duration<double>(sampled - station.Started()).count();
    f.stationPeakMiB = *peak;

    bool good = true;
    const auto [summary, ended] = station.Finish();
    if (!ended.exited || ended.code != 0) {
        std::fprintf(stderr, "%d unit(s): the station ended with %s %d\n", count, ended.exited ? "exit code" : "signal",
                     ended.code);
        good = false;
    }
    if (!summary || summary->value(QStringLiteral("passed")).toInt(-1) != count ||
        summary->value(QStringLiteral("failed")).toInt(-1) != 0 ||
        summary->value(QStringLiteral("exit_code")).toInt(-1) != 0) {
        std::fprintf(stderr, "%d unit(s): the station's summary is not %d passed: %s\n", count, count,
                     summary ? QJsonDocument(*summary).toJson(QJsonDocument::Compact).constData() : "none");
        good = false;
    }
    if (f.runs.Runs() != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "%d unit(s): the memory of %zu run(s) was seen\n", count, f.runs.Runs());
        good = false;
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bench::Sim_Report r = units[i]->Stop();
        if (r.flashMatchesImage[kHmi_Slot] != true) {
            std::fprintf(stderr, "%d unit(s): unit %s's HMI does not hold the package\n", count,
                         Serial_Of(static_cast<int>(i)).c_str());
            good = false;
        }
        for (const std::string& v : r.violations) {
            std::fprintf(stderr, "%d unit(s): unit %s: violation: %s\n", count, Serial_Of(static_cast<int>(i)).c_str(),
                         v.c_str());
            good = false;
        }
    }
    if (!good) return std::nullopt;
    return f;
}

double Largest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

std::string Name_Of(const Config& c)
{
    if (!c.behind) return std::to_string(c.units) + " with adapters";
    const int adapters = c.units + c.empty;
    return std::to_string(c.units) + " behind " + std::to_string(adapters) + (adapters == 1 ? " adapter" : " adapters");
}

void Print_Row(const Figures& f)
{
    const std::string verdict = std::string("(") + Verdict(f.Cpu_Percent() <= kTarget_Cpu_Percent) + ")";
    const std::string cycle = f.cycleS.empty() ? std::string("-") : std::to_string(Largest(f.cycleS)).substr(0, 4) + " s";
    std::printf("  %-24s %8.1f s %8.2f s %7s %6.1f / %5.1f s %5.0f %%  %5.2f s = %5.2f %% %-8s %6.1f MiB  %6.1f / %5.1f MiB\n",
                Name_Of(f.config).c_str(), f.plugToLastPassS, Largest(f.takenS), cycle.c_str(),
                bench::Spread_Of(f.runS).median, Largest(f.runS), f.ourCpuPercent, f.stationCpuS, f.Cpu_Percent(),
                verdict.c_str(), f.stationPeakMiB, f.runs.Largest(), f.runs.Mean());
    std::fflush(stdout);
}

// The median of the rounds and their spread.
struct Rounds {
    std::vector<double> values;
    void Print(const char* what, const char* unit, double target, bool ratio) const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const double median = v[v.size() / 2];
        std::printf("  %-46s median %6.3f%s (%zu rounds, %.3f to %.3f)   target <= %.2f%s: %s\n", what, median, unit,
                    v.size(), v.front(), v.back(), target, ratio ? "" : unit, Verdict(median <= target));
    }
};

// Eight units, forwarding off and on in turn.
int Forward_Rounds(int rounds, const std::string& simProgram, const std::string& updater)
{
    testsupport::Pg_Cluster cluster;
    const QString db = QStringLiteral("orvane");
    if (!cluster.Ok() || !cluster.Make_Database(db) ||
        !cluster.Sql_File(db, QStringLiteral(ORVANE_SOURCE_DIR "/packaging/sql/orvane-journal-server.sql")) ||
        !cluster.Make_Login(QStringLiteral("line1"), QStringLiteral("bench"), QStringLiteral("orvane_station"))) {
        std::fprintf(stderr, "station_bench: no journal server: %s\n", qPrintable(cluster.Error()));
        return 1;
    }
    const QByteArray server = cluster.Conninfo(QStringLiteral("line1"), db).toUtf8();
    const Config eight{8, 0, false};
    std::vector<double> offS, onS, offCpu, onCpu;
    for (int round = 1; round <= rounds; ++round) {
        for (const bool on : {false, true}) {
            if (on) ::setenv("ORVANE_JOURNAL_SERVER", server.constData(), 1);
            else ::unsetenv("ORVANE_JOURNAL_SERVER");
            const auto f = Run_Station(eight, simProgram, updater);
            ::unsetenv("ORVANE_JOURNAL_SERVER");
            if (!f) return 1;
            QString rows;
            cluster.Sql(db, QStringLiteral("SELECT count(*) FROM attempts"), &rows);
            std::printf("round %d, forwarding %s: plug to last pass %.2f s, station CPU %.2f s; rows on the server %s\n",
                        round, on ? "on " : "off", f->plugToLastPassS, f->stationCpuS, qPrintable(rows));
            std::fflush(stdout);
            (on ? onS : offS).push_back(f->plugToLastPassS);
            (on ? onCpu : offCpu).push_back(f->stationCpuS);
        }
    }
    const auto line = [](const char* what, std::vector<double> v, const char* unit) {
        std::sort(v.begin(), v.end());
        std::printf("  %-40s median %.2f%s (%.2f to %.2f)\n", what, v[v.size() / 2], unit, v.front(), v.back());
    };
    std::printf("\n8 units, %d interleaved rounds:\n", rounds);
    line("plug to last pass, forwarding off", offS, " s");
    line("plug to last pass, forwarding on", onS, " s");
    line("station CPU, forwarding off", offCpu, " s");
    line("station CPU, forwarding on", onCpu, " s");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string simProgram = ORVANE_SIM_PROGRAM;
    std::string updater = ORVANE_UPDATER_PROGRAM;
    int rounds = 3;
    bool forward = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc) {
            simProgram = argv[++i];
        } else if (std::strcmp(argv[i], "--updater") == 0 && i + 1 < argc) {
            updater = argv[++i];
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--forward") == 0) {
            forward = true;
        } else {
            std::fprintf(stderr, "usage: station_bench [--sim PATH] [--updater PATH] [--rounds N] [--forward]\n");
            return 2;
        }
    }
    if (forward) {
        QCoreApplication app(argc, argv);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        try {
            return Forward_Rounds(rounds, simProgram, updater);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "station_bench: %s\n", e.what());
            return 1;
        }
    }
    const std::vector<Config> configs{{1, 0, false}, {4, 0, false}, {8, 0, false}, {1, 0, true}, {16, 16, true}};
    std::printf("Units plugged at once into orvane-updater --station --cli --json (virtual FTDI adapters;\n"
                "orvane-sim, HMI only, wire-time emulation at %u baud), against one unit alone;\n"
                "the station's CPU time over its life, target at most %.0f %% of one core\n\n"
                "  %-24s %10s %10s %7s %14s %6s  %-25s %10s  %16s\n",
                kBaud, kTarget_Cpu_Percent, "units", "last pass", "taken, max", "cycle", "run, med / max", "cores",
                "station CPU / one core", "peak", "runs' peak, most / mean");
    std::fflush(stdout);
    // Runs whose station ended before them become this process's children,
    // to be ended with it (End_Orphaned_Runs).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    try {
        Rounds four, eight, sixteen, takenOne, takenSixteen, cycle;
        for (int round = 1; round <= rounds; ++round) {
            std::printf("round %d\n", round);
            std::vector<Figures> all;
            for (const Config& c : configs) {
                auto f = Run_Station(c, simProgram, updater);
                if (!f) return 1;
                Print_Row(*f);
                all.push_back(std::move(*f));
            }
            four.values.push_back(all[1].plugToLastPassS / all[0].plugToLastPassS);
            eight.values.push_back(all[2].plugToLastPassS / all[0].plugToLastPassS);
            sixteen.values.push_back(all[4].plugToLastPassS / all[3].plugToLastPassS);
            takenOne.values.push_back(Largest(all[3].takenS));
            takenSixteen.values.push_back(Largest(all[4].takenS));
            cycle.values.push_back(Largest(all[4].cycleS));
        }
        std::printf("\n");
        four.Print("4 units / 1, plug to last pass", "", kTarget_Ratio, true);
        eight.Print("8 units / 1, plug to last pass", "", kTarget_Ratio, true);
        sixteen.Print("16 behind 32 adapters / 1 behind 1, last pass", "", kTarget_Behind_Ratio, true);
        takenOne.Print("1 behind 1 adapter, plug to taken", " s", kTarget_Taken_S, false);
        takenSixteen.Print("16 behind 32 adapters, plug to the last taken", " s", kTarget_Taken_S, false);
        cycle.Print("  the empty lines' longest probe cycle meanwhile", " s", kTarget_Taken_S, false);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "station_bench: %s\n", e.what());
        return 1;
    }
}
