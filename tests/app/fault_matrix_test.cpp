// The fault matrix: every fault the unit or its cable can make, at the
// start, the middle and the end of each phase of an upgrade in which it can
// happen, each a whole run through the real window on the virtual unit.
// Whatever happens, the run ends at Quit in bounded time, and either every
// processor holds the package image under "Restarting System....Done", or a
// marked line says what failed. Faults the updater recovers from by design
// (noise before or after a reply, a lost or damaged reply to a request that
// is sent again or whose answer is not needed) must end in success.
#include "tests/app/upgrade_run.h"
#include "tests/firmware/test_package.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using sim::FaultType;
using sim::RequestKind;

// One request of a clean run: the n-th of its kind, the total-th of the run
// (both counting from 1).
struct Request {
    RequestKind kind;
    unsigned n;
    unsigned total;
};

// The requests a clean run sends, in order, with the phases marked.
class Run_Plan {
public:
    void Add(RequestKind kind, unsigned times = 1)
    {
        for (unsigned i = 0; i < times; ++i) {
            const Request r{kind, ++counts_[kind], ++total_};
            if (!phase_.empty()) phases_[phase_].push_back(r);
        }
    }
    // Requests added from here on belong to `phase` (empty: to none).
    void Phase(const std::string& phase) { phase_ = phase; }

    const std::vector<Request>& Requests_Of(const std::string& phase) const { return phases_.at(phase); }
    unsigned Count(RequestKind kind) const { return counts_.count(kind) ? counts_.at(kind) : 0u; }
    // Whether `r` goes out before CPU-1's boot mode is turned off.
    bool Before_Boot_Mode_Off(const Request& r) const
    {
        return phases_.count("boot_mode_off") && r.total < phases_.at("boot_mode_off").front().total;
    }

private:
    std::map<RequestKind, unsigned> counts_;
    std::map<std::string, std::vector<Request>> phases_;
    std::string phase_;
    unsigned total_ = 0;
};

// What the package asks of the unit, worked out by hand from its images
// (each 64 KiB, every byte of the program range part of the program): not
// from the updater's own loading of the package, which the runs test.
//
// CPU-1's program range is 0x0800-0xFFFF, 62 KiB: erased in 512-byte blocks,
// 0xF800 / 0x200 = 124 erase requests; written in 128-byte blocks, every one
// of them flagged, 0xF800 / 0x80 = 496 write requests.
constexpr unsigned kCPU1_Erase_Blocks = 124;
constexpr unsigned kCPU1_Write_Blocks = 496;
// CPU-2's range is 0x1000-0xFFFF, 60 KiB, streamed in the 16-register
// mailbox form: 12 data registers, 24 bytes a block, 0xF000 / 24 = 2560.
constexpr unsigned kCPU2_Data_Blocks = 2560;
// Status reads that an operation answers "in progress" (boot mode: "nothing
// yet") before the one that reports it done, as the unit does by default.
constexpr unsigned kStatus_Polls = 2;
static_assert(kStatus_Polls == sim::UnitOptions{}.statusPolls);

// CPU-1 out of date, both secondaries current: the CPU-1 phases.
Run_Plan CPU1_Plan()
{
    Run_Plan p;
    p.Add(RequestKind::Identify, 2);  // the scan: CPU-1, then the secondaries
    p.Add(RequestKind::UpgradeMode);
    p.Add(RequestKind::BootEnable);
    p.Phase("bootloader_identity");
    p.Add(RequestKind::BootVersion, 2);  // only the second answer counts
    p.Add(RequestKind::BootModel);
    p.Phase("CPU1_erase");
    p.Add(RequestKind::BootErase, kCPU1_Erase_Blocks);
    p.Phase("CPU1_write");
    p.Add(RequestKind::BootWrite, kCPU1_Write_Blocks);
    p.Phase("boot_mode_off");
    p.Add(RequestKind::BootModeOff);
    p.Phase("CPU1_reset");
    p.Add(RequestKind::BootReset);
    p.Add(RequestKind::Identify, 2);  // every version read again
    p.Phase("");
    p.Add(RequestKind::Restart);
    return p;
}

// CPU-1 and the HMI current, CPU-2 out of date: the secondary phases.
Run_Plan Secondary_Plan()
{
    Run_Plan p;
    p.Add(RequestKind::Identify, 2);
    p.Add(RequestKind::UpgradeMode);
    p.Phase("secondary_boot_mode");
    for (unsigned i = 0; i <= kStatus_Polls; ++i) {  // the command again before every read
        p.Add(RequestKind::MailboxBootEnable);
        p.Add(RequestKind::StatusRead);
    }
    p.Phase("stream");
    p.Add(RequestKind::MailboxData, kCPU2_Data_Blocks);
    p.Phase("erase");
    p.Add(RequestKind::MailboxErase);
    p.Add(RequestKind::StatusRead, kStatus_Polls + 1);
    p.Phase("programming");
    p.Add(RequestKind::MailboxStartProg);
    p.Add(RequestKind::StatusRead, kStatus_Polls + 1);
    p.Phase("unit_restart");
    p.Add(RequestKind::Restart);
    return p;
}

enum class Scenario { CPU1, Secondary };

// Every processor but the one(s) the scenario programs already holds the
// package image and reports its version.
void Prepare(Scenario s, sim::UnitOptions& o)
{
    auto current = [](sim::ProcessorOptions& p) {
        p.version = p.newVersion;
        p.flashHoldsImage = true;
    };
    current(o.hmi);
    current(s == Scenario::CPU1 ? o.cpu2 : o.cpu1);
}

const Run_Plan& Plan_Of(Scenario s)
{
    static const Run_Plan cpu1 = CPU1_Plan();
    static const Run_Plan secondary = Secondary_Plan();
    return s == Scenario::CPU1 ? cpu1 : secondary;
}

enum class Fault {
    Dropped_Reply,
    Corrupted_Reply,
    Garbage_Before_Reply,
    Exception_Reply,
    Empty_Frame,
    Short_Frame,
    Other_Reply,
    Late_Reply,
    Silence,
    Pulled_Cable,
    Data_Corrupt,
    Status_Stuck_Empty,
    Status_Stuck_In_Progress,
    Trailing_Bytes,
};

const char* Name_Of(Fault f)
{
    switch (f) {
    case Fault::Dropped_Reply: return "dropped_reply";
    case Fault::Corrupted_Reply: return "corrupted_reply";
    case Fault::Garbage_Before_Reply: return "garbage_before_reply";
    case Fault::Exception_Reply: return "exception_reply";
    case Fault::Empty_Frame: return "empty_frame";
    case Fault::Short_Frame: return "short_frame";
    case Fault::Other_Reply: return "other_reply";
    case Fault::Late_Reply: return "late_reply";
    case Fault::Silence: return "silence";
    case Fault::Pulled_Cable: return "pulled_cable";
    case Fault::Data_Corrupt: return "data_corrupt";
    case Fault::Status_Stuck_Empty: return "status_stuck_empty";
    case Fault::Status_Stuck_In_Progress: return "status_stuck_in_progress";
    case Fault::Trailing_Bytes: return "trailing_bytes";
    }
    return "";
}

bool Is_Status_Fault(Fault f)
{
    return f == Fault::Data_Corrupt || f == Fault::Status_Stuck_Empty || f == Fault::Status_Stuck_In_Progress;
}

// The unit's fault for one request, for the faults that hit one request.
std::optional<sim::FaultType> Reply_Fault(Fault f)
{
    switch (f) {
    case Fault::Dropped_Reply: return FaultType::Drop;
    case Fault::Corrupted_Reply: return FaultType::Corrupt;
    case Fault::Garbage_Before_Reply: return FaultType::Garbage;
    case Fault::Exception_Reply: return FaultType::Exception;
    case Fault::Empty_Frame: return FaultType::EmptyFrame;
    case Fault::Short_Frame: return FaultType::ShortFrame;
    case Fault::Other_Reply: return FaultType::OtherReply;
    case Fault::Late_Reply: return FaultType::Late;
    case Fault::Trailing_Bytes: return FaultType::Trailing;
    default: return std::nullopt;
    }
}

// Whether the updater must come through the fault with every processor
// programmed: noise is skipped; a reply lost, damaged, refused, late or
// wrong is made good where the request is sent again (mailbox commands, data
// blocks and status reads get five attempts) or its answer is not needed
// (the bootloader's identity, of which only the second counts and only as
// information; the version reads after the CPU-1 reset). Leaving boot mode
// and the reset need no answer either, but a unit that answers them wrongly
// has not acted, so CPU-1 stays in its bootloader and the restart goes
// unanswered. CPU-1's model, erase and write blocks and the restart are sent
// once: their loss is a marked failure, as is every silence, pulled cable
// and status fault. A write's echo is taken on its framing alone, so a
// damaged echo of the restart (which the unit acted on) still counts as done.
// A late reply arrives with the next request's: harmless when that request
// is the same one again; the second bootloader identity's lands on the
// model read, which must not take it for its own answer.
bool Recovered_By_Design(Fault f, const Request& at)
{
    const RequestKind kind = at.kind;
    const bool answer_not_needed = kind == RequestKind::BootVersion || kind == RequestKind::Identify;
    const bool sent_again = kind == RequestKind::StatusRead || kind == RequestKind::MailboxBootEnable ||
                            kind == RequestKind::MailboxErase || kind == RequestKind::MailboxStartProg ||
                            kind == RequestKind::MailboxData;
    const bool acted_on_unanswered = kind == RequestKind::BootModeOff || kind == RequestKind::BootReset;
    switch (f) {
    case Fault::Garbage_Before_Reply:
    case Fault::Trailing_Bytes: return true;
    case Fault::Late_Reply:
        if (kind == RequestKind::BootVersion && at.n == 2) return false;
        return answer_not_needed || sent_again || acted_on_unanswered;
    case Fault::Corrupted_Reply:
        if (kind == RequestKind::Restart) return true;
        [[fallthrough]];
    case Fault::Dropped_Reply:
    case Fault::Exception_Reply: return answer_not_needed || sent_again || acted_on_unanswered;
    case Fault::Empty_Frame:
    case Fault::Short_Frame:
    case Fault::Other_Reply: return answer_not_needed || sent_again;
    default: return false;
    }
}

struct Cell {
    Scenario scenario;
    std::string phase;
    Fault fault;
    std::string position;  // start, middle or end of the phase
    Request at;            // the request the fault hits (or begins with)
    std::string name;
    bool fast = false;     // the faster turnaround: replies complete on their frame
};

void PrintTo(const Cell& c, std::ostream* os)
{
    *os << c.name;
}

// Every cell that can exist: each fault at the first, the middle and the
// last request of each phase where it can happen (one cell where those
// coincide). Exception replies exist only for Modbus requests; the status
// faults only where status words are read, and data corrupt only where the
// processor checks its image (the erase and the programming).
//
// With the faster turnaround (replies handed on as they are read, behind the
// adapter at 1 ms, so a reply may come in pieces) the phases whose replies
// come fastest and most often: the CPU-1 write, the stream, the erase and the
// programming, each fault at the first request it fits. Only there do bytes
// trailing a complete reply (noise, the reply behind a late one) come while
// the next request waits out its gap; with the read interval they are part
// of the reply's burst.
std::vector<Cell> All_Cells(bool fast)
{
    const std::vector<std::pair<Scenario, std::string>> phases = {
        {Scenario::CPU1, "bootloader_identity"},
        {Scenario::CPU1, "CPU1_erase"},
        {Scenario::CPU1, "CPU1_write"},
        {Scenario::CPU1, "boot_mode_off"},
        {Scenario::CPU1, "CPU1_reset"},
        {Scenario::Secondary, "secondary_boot_mode"},
        {Scenario::Secondary, "stream"},
        {Scenario::Secondary, "erase"},
        {Scenario::Secondary, "programming"},
        {Scenario::Secondary, "unit_restart"},
    };
    const Fault faults[] = {
        Fault::Dropped_Reply, Fault::Corrupted_Reply, Fault::Garbage_Before_Reply,
        Fault::Exception_Reply, Fault::Empty_Frame, Fault::Short_Frame,
        Fault::Other_Reply, Fault::Late_Reply, Fault::Silence,
        Fault::Pulled_Cable, Fault::Data_Corrupt, Fault::Status_Stuck_Empty,
        Fault::Status_Stuck_In_Progress, Fault::Trailing_Bytes,
    };
    const std::vector<std::string> fast_phases = {"CPU1_write", "stream", "erase", "programming"};
    std::vector<Cell> cells;
    for (const auto& [scenario, phase] : phases) {
        if (fast && std::find(fast_phases.begin(), fast_phases.end(), phase) == fast_phases.end()) continue;
        for (Fault f : faults) {
            if (f == Fault::Trailing_Bytes && !fast) continue;
            // The requests of the phase on which the unit can make the fault.
            const auto type = Reply_Fault(f);
            std::vector<Request> candidates;
            for (const Request& r : Plan_Of(scenario).Requests_Of(phase))
                if (Is_Status_Fault(f) ? r.kind == RequestKind::StatusRead : !type || sim::FaultFits(*type, r.kind))
                    candidates.push_back(r);
            if (candidates.empty()) continue;
            if (f == Fault::Data_Corrupt && phase != "erase" && phase != "programming") continue;
            const std::pair<const char*, std::size_t> positions[] = {
                {"start", 0}, {"middle", candidates.size() / 2}, {"end", candidates.size() - 1}};
            std::size_t previous = candidates.size();
            // A wrong or late reply takes the same path wherever it falls
            // inside a phase: its first and last requests are enough.
            const bool ends_only = f == Fault::Empty_Frame || f == Fault::Short_Frame ||
                                   f == Fault::Other_Reply || f == Fault::Late_Reply;
            for (const auto& [position, index] : positions) {
                if (index == previous) continue;
                if (ends_only && index != 0 && index != candidates.size() - 1) continue;
                if (fast && index != 0) continue;
                previous = index;
                const Request& r = candidates[index];
                cells.push_back({scenario, phase, f, position, r,
                                 std::string(fast ? "fast__" : "") + Name_Of(f) + "__" + phase + "__" + position, fast});
            }
        }
    }
    return cells;
}

// Bytes trailing a reply are judged on the unit's emulated wire, where every
// byte takes its wire time, so those cells program a short range: the last
// 3 KiB of the processor's 64 KiB (a whole number of CPU-1's 512-byte erase
// blocks and of the mailbox's 24-byte data blocks), in the package and in
// the unit alike. How a request waits out the silence after such bytes is
// proved at the serial component (FastGap); what only these cells show is a
// whole run through them: the bytes behind a bootloader write's echo, a data
// block's reply and the erase's and the programming's command replies are
// never taken for the next reply, and the run ends with the processor
// holding the package's image.
constexpr std::uint16_t kShort_Range_Start = 0xF400;

bool Short_Range(const Cell& c)
{
    return c.fault == Fault::Trailing_Bytes;
}

// The shipped package with the range of the processor the scenario programs
// begun at kShort_Range_Start; the updater's package while it lives.
class Short_Range_Package {
public:
    explicit Short_Range_Package(Scenario s) : shipped_(firmware::Default_Package_Root())
    {
        pkg_.Put_Word(s == Scenario::CPU1 ? QStringLiteral("PROG_MEM_START_1") : QStringLiteral("PROG_MEM_START_2"),
                      kShort_Range_Start);
        firmware::Set_Default_Package_Root(pkg_.Root());
    }
    ~Short_Range_Package() { firmware::Set_Default_Package_Root(shipped_); }
    Short_Range_Package(const Short_Range_Package&) = delete;
    Short_Range_Package& operator=(const Short_Range_Package&) = delete;

private:
    QString shipped_;
    testpkg::Test_Package pkg_;
};

sim::UnitOptions Unit_For(const Cell& c)
{
    sim::UnitOptions o = testsupport::Unit_With_Package_Images();
    Prepare(c.scenario, o);
    // Bytes behind a complete frame come while the next request waits out its
    // gap: the unit's wire is emulated, so it checks the silence before every
    // request (only in these cells: it makes a run several times longer).
    o.emulateWire = c.fast && (c.fault == Fault::Late_Reply || c.fault == Fault::Trailing_Bytes);
    if (Short_Range(c)) (c.scenario == Scenario::CPU1 ? o.cpu1 : o.cpu2).progStart = kShort_Range_Start;
    if (const auto type = Reply_Fault(c.fault)) {
        o.faults = {{*type, c.at.kind, c.at.n}};
        return o;
    }
    switch (c.fault) {
    case Fault::Silence: o.silenceAfter = c.at.total - 1; break;
    case Fault::Pulled_Cable: o.unplugAfter = c.at.total - 1; break;
    case Fault::Data_Corrupt:
        o.cpu2.dataCorrupt = true;
        o.statusFaultsFrom = c.at.n;
        break;
    case Fault::Status_Stuck_Empty:
        o.emptyStatusReplies = 1000;  // more than the updater ever waits out
        o.statusFaultsFrom = c.at.n;
        break;
    case Fault::Status_Stuck_In_Progress:
        o.statusStuck = true;
        o.statusFaultsFrom = c.at.n;
        break;
    default: break;
    }
    return o;
}

// The reply tick is shortened for the length of a run (Upgrade_Run shortens
// the fixed waits); time-outs still count ticks, so the protocol is the same,
// and Upgrade_Run counts only the ticks that pass while the line is quiet, so
// a reply slowed by a loaded machine is not taken for a lost one.
class Scaled_Ticks {
public:
    explicit Scaled_Ticks(double factor) { comms::TKbrnComms::Set_Tick_Scale(factor); }
    ~Scaled_Ticks() { comms::TKbrnComms::Set_Tick_Scale(1.0); }
    Scaled_Ticks(const Scaled_Ticks&) = delete;
    Scaled_Ticks& operator=(const Scaled_Ticks&) = delete;
};
constexpr double kTick_Scale = 0.3;
// Far more than the slowest cell needs.
constexpr int kRun_Bound_Ms = 60000;

const QString kSuccess = QStringLiteral("Restarting System....Done");

bool Marks_A_Failure(const QString& line)
{
    return line.contains(QStringLiteral("Error")) || line.contains(QStringLiteral("Data Corrupt")) ||
           line.contains(QStringLiteral("Not Responding"));
}

class Fault_Matrix : public ::testing::TestWithParam<Cell> {};

TEST_P(Fault_Matrix, EndsAtQuitWithTheTruth)
{
    const Cell& c = GetParam();
    const Scaled_Ticks ticks(kTick_Scale);
    std::optional<Short_Range_Package> package;
    if (Short_Range(c)) package.emplace(c.scenario);
    testsupport::Upgrade_Run run(Unit_For(c));
    Form3->KbrnComms1->pFastTurnaround = c.fast;
    ASSERT_TRUE(run.Scan());
    ASSERT_TRUE(run.Upgrade(kRun_Bound_Ms)) << run.Lines().join(" | ").toStdString();
    const QStringList lines = run.Lines();
    const sim::UnitReport r = run.Finish();
    const std::string shown = lines.join(" | ").toStdString();

    // The fault happened where the cell says.
    switch (c.fault) {
    case Fault::Silence: EXPECT_GT(r.unanswered, 0u); break;
    case Fault::Pulled_Cable: EXPECT_TRUE(r.unplugged); break;
    case Fault::Data_Corrupt:
    case Fault::Status_Stuck_Empty:
    case Fault::Status_Stuck_In_Progress: EXPECT_GE(r.RequestCount(RequestKind::StatusRead), c.at.n); break;
    default: EXPECT_GE(r.RequestCount(c.at.kind), c.at.n); break;
    }

    const bool success = !lines.isEmpty() && lines.back() == kSuccess;
    if (success) {
        for (const auto& p : r.processors) EXPECT_EQ(p.flashMatchesImage, true) << p.name << ": " << shown;
        for (const QString& line : lines) EXPECT_FALSE(Marks_A_Failure(line)) << shown;
    } else {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), Marks_A_Failure)) << shown;
        EXPECT_FALSE(lines.contains(kSuccess)) << shown;
    }
    EXPECT_EQ(success, Recovered_By_Design(c.fault, c.at)) << shown;
    EXPECT_TRUE(r.violations.empty()) << r.violations.front();

    // A failure before boot mode is turned off leaves CPU-1 in its
    // bootloader: it is neither told to leave boot mode nor reset over a
    // program that may be half written.
    if (!success && c.scenario == Scenario::CPU1 && Plan_Of(c.scenario).Before_Boot_Mode_Off(c.at)) {
        EXPECT_EQ(r.RequestCount(RequestKind::BootModeOff), 0u) << shown;
        EXPECT_EQ(r.RequestCount(RequestKind::BootReset), 0u) << shown;
        EXPECT_EQ(r.processors[0].mode, "bootloader") << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, Fault_Matrix, ::testing::ValuesIn(All_Cells(false)),
                         [](const ::testing::TestParamInfo<Cell>& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(Fast_Cells, Fault_Matrix, ::testing::ValuesIn(All_Cells(true)),
                         [](const ::testing::TestParamInfo<Cell>& p) { return p.param.name; });

// The plans above are what a clean run sends: otherwise the cells would hit
// other requests than their names say.
class Clean_Run : public ::testing::TestWithParam<Scenario> {};

TEST_P(Clean_Run, SendsWhatThePlanSays)
{
    const Scaled_Ticks ticks(kTick_Scale);
    sim::UnitOptions o = testsupport::Unit_With_Package_Images();
    Prepare(GetParam(), o);
    testsupport::Upgrade_Run run(o);
    ASSERT_TRUE(run.Scan());
    ASSERT_TRUE(run.Upgrade(kRun_Bound_Ms));
    EXPECT_EQ(run.Lines().back(), kSuccess);
    const sim::UnitReport r = run.Finish();
    // The counts as worked out above: the scan reads CPU-1's identification
    // and then the secondaries', and every version again after the CPU-1
    // reset; each secondary boot mode, erase and programming takes its
    // status read three times (kStatus_Polls + 1), its boot-enable command
    // before each of those reads.
    const std::map<RequestKind, unsigned> cpu1 = {
        {RequestKind::Identify, 4},      {RequestKind::UpgradeMode, 1}, {RequestKind::BootEnable, 1},
        {RequestKind::BootVersion, 2},   {RequestKind::BootModel, 1},   {RequestKind::BootErase, 124},
        {RequestKind::BootWrite, 496},   {RequestKind::BootModeOff, 1}, {RequestKind::BootReset, 1},
        {RequestKind::Restart, 1},
    };
    const std::map<RequestKind, unsigned> secondary = {
        {RequestKind::Identify, 2},          {RequestKind::UpgradeMode, 1},      {RequestKind::MailboxBootEnable, 3},
        {RequestKind::StatusRead, 3 + 3 + 3}, {RequestKind::MailboxData, 2560},   {RequestKind::MailboxErase, 1},
        {RequestKind::MailboxStartProg, 1},  {RequestKind::Restart, 1},
    };
    const auto& expected = GetParam() == Scenario::CPU1 ? cpu1 : secondary;
    const Run_Plan& plan = Plan_Of(GetParam());
    for (std::size_t k = 0; k < sim::kRequestKindCount; ++k) {
        const auto kind = static_cast<RequestKind>(k);
        const unsigned want = expected.count(kind) ? expected.at(kind) : 0u;
        EXPECT_EQ(r.RequestCount(kind), want) << sim::KindName(kind);
        EXPECT_EQ(plan.Count(kind), want) << sim::KindName(kind);  // the cells hit what they say
    }
    for (const auto& p : r.processors) EXPECT_EQ(p.flashMatchesImage, true) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Plans, Clean_Run, ::testing::Values(Scenario::CPU1, Scenario::Secondary),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                             return p.param == Scenario::CPU1 ? std::string("CPU1") : std::string("secondary");
                         });

}  // namespace
