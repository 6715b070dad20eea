/*
 * Drives whole upgrade runs of the main window, Form3, against a simulated unit through
 * Upgrade_Run. Each test first scans the unit and then starts the run, either through Upgrade or
 * by pressing Load from inside the event loop. It compares the progress lines the window showed
 * with the expected sequence. Finish then gives the simulator's report: whether each flash matches
 * its image, the protocol violations and a count of requests by kind. The fixed tests cover a full
 * run, closing mid-run and starts repeated during a run. Upgrade_Cases runs each Run_Case, which
 * shapes the unit, acts on the window before the run and picks which part of the lines must match.
 */
#include "tests/app/upgrade_run.h"
#include "tests/support/qt_print.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace {

using testsupport::Upgrade_Run;
using testsupport::Only_HMI_Old;

// The lines a CPU-1 programming shows, in order. They are used whole both in the full run and in
// the case where CPU-1 starts in its bootloader.
const QStringList kCPU1_Lines = {
    "Enabling BootLoader.....Done",        "Retrieving Bootloader Info......KX6101 v1.05",
    "Retrieving Model Number......OK",     "Erasing Program Memory......",
    "Sending New Firmware......",          "Disabling Boot Mode......Done",
    "Restarting CPU-1......Done",
};

// Lines for one secondary named n, in the order boot mode, send, erase, reprogram. For example, n
// = "HMI" gives "Enabling HMI Boot Mode......Done" first and "Reprogramming HMI......OK" last.
QStringList Secondary_Lines(const QString& n)
{
    return {"Enabling " + n + " Boot Mode......Done", "Sending New Firmware for " + n + "......",
            "Erasing " + n + "......OK", "Reprogramming " + n + "......OK"};
}

// With the default unit options, all three processors are programmed: CPU-1's lines, then CPU-2's,
// then the HMI's, then a single system restart.
TEST(Upgrade, ProgramsAllThreeProcessors)
{
    Upgrade_Run run(testsupport::Unit_With_Package_Images());
    ASSERT_TRUE(run.Scan());
    ASSERT_TRUE(run.Upgrade());
    EXPECT_EQ(run.Lines(), kCPU1_Lines + Secondary_Lines("CPU-2") + Secondary_Lines("HMI") +
                               QStringList{"Restarting System....Done"});
    EXPECT_TRUE(Form3->Quit_Button2->isEnabled());
    EXPECT_FALSE(Form3->Upgrade_Running);
    const sim::UnitReport r = run.Finish();
    // Streaming p.name names the processor whose flash differs from its image.
    for (const auto& p : r.processors) EXPECT_EQ(p.flashMatchesImage, true) << p.name;
    // gtest streams the message only when the check fails, so front() is reached only when
    // violations is not empty.
    EXPECT_TRUE(r.violations.empty()) << r.violations.front();
    EXPECT_EQ(r.RequestCount(sim::RequestKind::Restart), 1u);
}

// Closing the window during a run asks first; "No" lets the run go on, "Yes"
// closes the port and quits: the wait in progress ends, the outer loop
// returns, and only then is the window destroyed.
TEST(Upgrade, ClosingDuringARunAsksAndThenEndsSafely)
{
    // CPU-1 is made current (version 230, its flash already holding the image), so the run goes on
    // to CPU-2's stream, where the closes are made.
    sim::UnitOptions o = testsupport::Unit_With_Package_Images();
    o.cpu1.version = 230;
    o.cpu1.flashHoldsImage = true;
    Upgrade_Run run(o);
    ASSERT_TRUE(run.Scan());
    // Joining the lines with spaces lets one contains() search every line shown so far.
    auto streaming = [&] { return run.Lines().join(' ').contains(QStringLiteral("Sending New Firmware for CPU-2")); };
    // A zero-delay single shot runs once QApplication::exec below starts the loop, so the run's
    // waits happen inside that loop.
    QTimer::singleShot(0, [&] { Form3->Load_ButtonClick(); });
    QTimer poll;
    int closes = 0;
    // Ticks before the CPU-2 stream do nothing. The first tick after it answers No and the window
    // must stay and not quit. The second answers Yes and the port must be closed. Later ticks only
    // count.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!streaming()) return;
        if (closes == 0) {
            run.msgs.answer = QMessageBox::No;
            Form3->close();
            EXPECT_TRUE(Form3->isVisible());  // still there, still running
            EXPECT_FALSE(Application_Quitting());
        } else if (closes == 1) {
            run.msgs.answer = QMessageBox::Yes;
            Form3->close();
            EXPECT_FALSE(Form3->KbrnComms1->IsOpen());
        }
        ++closes;
    });
    poll.start(20);
    // exec returns only when the application quits, which happens after the Yes answer.
    QApplication::exec();
    poll.stop();
    EXPECT_GE(closes, 2);
    // Two closes give exactly two confirmation boxes, and the first warns about the unit.
    ASSERT_EQ(run.msgs.shown.size(), 2);
    EXPECT_TRUE(run.msgs.shown[0].contains(QStringLiteral("may leave the unit unusable")));
    EXPECT_TRUE(Application_Quitting());
}

// A close confirmed while the run waits on its first command leaves the port
// shut however the step goes on: nothing more reaches the unit, in
// particular not the command that starts CPU-1's bootloader.
TEST(Upgrade, ClosingDuringTheFirstCommandSendsNothingMore)
{
    Upgrade_Run run(testsupport::Unit_With_Package_Images());
    ASSERT_TRUE(run.Scan());
    QTimer::singleShot(0, [&] { Form3->Load_ButtonClick(); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The check acts on the first tick where the run is marked running. Once Yes starts the
        // quit, Application_Quitting makes every later tick return, so the close is asked only
        // once.
        if (!Form3->Upgrade_Running || Application_Quitting()) return;
        run.msgs.answer = QMessageBox::Yes;
        Form3->close();
    });
    // A zero interval fires on each pass of the loop, so the close lands while the first command
    // is still waiting.
    poll.start(0);
    QApplication::exec();
    poll.stop();
    EXPECT_FALSE(Form3->KbrnComms1->IsOpen());
    const sim::UnitReport report = run.Finish();
    // The first command reached the unit once, and the command that enables CPU-1's bootloader
    // never did.
    EXPECT_EQ(report.RequestCount(sim::RequestKind::UpgradeMode), 1u);
    EXPECT_EQ(report.RequestCount(sim::RequestKind::BootEnable), 0u);
}

// One case: how the unit is made, what the window is told before the run,
// and the lines the run must show (all of them, or the last ones).
struct Run_Case {
    const char* name;
    // Edits the options built in the test body, after the product number is chosen.
    std::function<void(sim::UnitOptions&)> unit;
    // Runs after the scan and before the upgrade.
    std::function<void()> before = [] {};
    QStringList lines;
    // End_Lines compares the last lines.size() lines shown, Whole compares all of them, and
    // First_Lines compares the leading ones.
    enum Part { End_Lines, Whole, First_Lines } part = End_Lines;  // what `lines` are
    std::function<void(const sim::UnitReport&)> check = [](const sim::UnitReport&) {};
};

// gtest prints a failing case by its name instead of its bytes.
void PrintTo(const Run_Case& c, std::ostream* os)
{
    *os << c.name;
}

// CPU-1 at version 230 with its flash holding the image; the run then reports "CPU-1 Firmware Up
// To Date.".
void Current_CPU1(sim::UnitOptions& o)
{
    o.cpu1.version = 230;
    o.cpu1.flashHoldsImage = true;
}

// One run at a time: a second start while a run goes on, by a posted step 0
// or by "Load Firmware", is dropped; the run goes on as if nothing happened.
TEST(Upgrade, ASecondStartDuringARunIsDropped)
{
    Upgrade_Run run(testsupport::Only_HMI_Old_Unit());
    ASSERT_TRUE(run.Scan());
    bool started_again = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Acts once, when the HMI stream has begun. It tries both ways of starting, a posted step
        // 0 and the Load press, and started_again keeps it to a single attempt.
        if (started_again || !run.Lines().join(' ').contains(QStringLiteral("Sending New Firmware for HMI"))) return;
        Form3->Post_Step(Upgrade_Step_Message, 0);
        Form3->Load_ButtonClick();
        started_again = true;
    });
    poll.start(5);
    ASSERT_TRUE(run.Upgrade());
    poll.stop();
    EXPECT_TRUE(started_again);
    testsupport::Expect_Only_HMI_Run_Undisturbed(run);
}

// The Start page comes up while discovery still reads the secondaries'
// versions. "Load Firmware" pressed then is not lost: the run starts once
// the read is over, with the flags that read gave.
TEST(Upgrade, LoadPressedDuringTheSecondariesReadStartsAfterIt)
{
    Upgrade_Run run(testsupport::Only_HMI_Old_Unit());
    bool pressed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The press is made only while the Start page shows and KbrnComms1's Busy_Flag is set,
        // that is, while discovery still holds the port.
        if (pressed || Form3->Shown_Page() != Form3->Start_Panel || !Form3->KbrnComms1->Busy_Flag) return;
        Form3->Load_ButtonClick();
        pressed = true;
    });
    poll.start(0);
    Form3->Connect_ToggleButton->click();
    // Waits up to 30 s for the press. If the Retry panel shows first, the wait also ends, and the
    // assertion that follows fails.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return pressed || Form3->Retry_Panel->isVisibleTo(Form3); }, 30000));
    ASSERT_TRUE(pressed);
    poll.stop();
    // Quit_Button2 becoming visible marks the end of the run; this allows up to 120 s.
    ASSERT_TRUE(testsupport::PumpUntil([] { return Form3->Quit_Button2->isVisibleTo(Form3); }, 120000));
    testsupport::Expect_Only_HMI_Run_Undisturbed(run);
}

class Upgrade_Cases : public ::testing::TestWithParam<Run_Case> {};

TEST_P(Upgrade_Cases, EndsWithQuitAndItsLines)
{
    const Run_Case& c = GetParam();
    // The case named "product without HMI" gets product 6100, and every other case gets 6101.
    sim::UnitOptions o = testsupport::Unit_With_Package_Images(c.name == std::string("product without HMI") ? 6100
                                                                                                          : 6101);
    c.unit(o);
    Upgrade_Run run(o);
    ASSERT_TRUE(run.Scan());
    c.before();
    ASSERT_TRUE(run.Upgrade());
    const QStringList lines = run.Lines();
    if (c.part == Run_Case::Whole) {
        EXPECT_EQ(lines, c.lines);
    } else if (c.part == Run_Case::First_Lines) {
        EXPECT_EQ(lines.mid(0, c.lines.size()), c.lines) << lines.join(" | ").toStdString();
    } else {
        // Guards the start index used below: with 10 lines shown and 3 expected, mid(7) compares
        // the last three.
        ASSERT_GE(lines.size(), c.lines.size());
        EXPECT_EQ(lines.mid(lines.size() - c.lines.size()), c.lines) << lines.join(" | ").toStdString();
    }
    c.check(run.Finish());
}

// The last line of every run that ends cleanly.
const QString kDone = QStringLiteral("Restarting System....Done");

INSTANTIATE_TEST_SUITE_P(
    Runs, Upgrade_Cases,
    ::testing::Values(
        Run_Case{"only the HMI flagged", Only_HMI_Old, [] {},
                 QStringList{"CPU-1 Firmware Up To Date.", "CPU-2 Firmware Up To Date."} + Secondary_Lines("HMI") +
                     QStringList{kDone},
                 Run_Case::Whole,
                 [](const sim::UnitReport& r) {
                     // The HMI's flash must match its image.
                     EXPECT_EQ(r.processors[2].flashMatchesImage, true);
                     // No erase request reaches the unit.
                     EXPECT_EQ(r.RequestCount(sim::RequestKind::BootErase), 0u);
                 }},
        Run_Case{"product without HMI",
                 [](sim::UnitOptions& o) {
                     Current_CPU1(o);
                     // Without an HMI, the run reports it up to date after CPU-2 is programmed.
                     o.hmi.present = false;
                 },
                 [] {}, QStringList{"CPU-1 Firmware Up To Date."} + Secondary_Lines("CPU-2") +
                     QStringList{"HMI Firmware Up To Date.", kDone},
                 Run_Case::Whole,
                 [](const sim::UnitReport& r) {
                     EXPECT_EQ(r.processors[1].flashMatchesImage, true);
                     EXPECT_TRUE(r.violations.empty());
                 }},
        Run_Case{"a secondary that does not answer",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     // An absent CPU-2 aborts only its own step; the HMI is still programmed and
                     // the system restarted.
                     o.cpu2.present = false;
                 },
                 [] {}, QStringList{"CPU-2 Not Responding. Upgrade Aborted"} + Secondary_Lines("HMI") +
                     QStringList{kDone}},
        Run_Case{"ALL mode", Only_HMI_Old,
                 [] {
                     // The flags are refreshed after ALL mode is set, so the run starts from them;
                     // only its first two lines are checked.
                     Update_All_Flag = true;
                     Form3->Refresh_Update_Flags();
                 },
                 QStringList{"Updating All Available CPUs.....", "Enabling BootLoader.....Done"},
                 Run_Case::First_Lines},
        Run_Case{"CPU-1 found in its bootloader",
                 [](sim::UnitOptions& o) {
                     // CPU-1 starts in its bootloader while CPU-2 and the HMI are current. The
                     // check below allows neither an upgrade-mode nor a boot-enable request, yet
                     // CPU-1 ends up programmed.
                     o.cpu1.startInBootMode = true;
                     o.cpu2.version = 224;
                     o.cpu2.flashHoldsImage = true;
                     o.hmi.version = 112;
                     o.hmi.flashHoldsImage = true;
                 },
                 [] {}, kCPU1_Lines + QStringList{"CPU-2 Firmware Up To Date.", "HMI Firmware Up To Date.", kDone},
                 Run_Case::Whole,
                 [](const sim::UnitReport& r) {
                     EXPECT_EQ(r.RequestCount(sim::RequestKind::UpgradeMode), 0u);
                     EXPECT_EQ(r.RequestCount(sim::RequestKind::BootEnable), 0u);
                     EXPECT_EQ(r.processors[0].flashMatchesImage, true);
                 }},
        Run_Case{"an incompatible model stops before any erase", [](sim::UnitOptions&) {},
                 [] { Form3->KX_Number_Target = 6102; },
                 QStringList{"Retrieving Model Number......Error (Incompatible Model)"}, Run_Case::End_Lines,
                 [](const sim::UnitReport& r) { EXPECT_EQ(r.RequestCount(sim::RequestKind::BootErase), 0u); }},
        Run_Case{"an HMI already in boot mode",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     o.hmi.startInBootMode = true;
                 },
                 [] {},
                 QStringList{"HMI Already In Boot Mode.", "Sending New Firmware for HMI......", "Erasing HMI......OK",
                             "Reprogramming HMI......OK", kDone}},
        Run_Case{"99 empty status replies, then done",
                 [](sim::UnitOptions& o) {
                     // With 99 empty replies the run still passes, while case 100 below ends it;
                     // the limit lies between the two.
                     Only_HMI_Old(o);
                     o.emptyStatusReplies = 99;
                     o.statusPolls = 0;  // only the empty replies before each "done"
                 },
                 [] {}, QStringList{"Reprogramming HMI......OK", kDone}},
        Run_Case{"the hundredth empty status reply ends the run",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     o.emptyStatusReplies = 100;
                     o.statusPolls = 0;
                 },
                 [] {}, QStringList{"Enabling HMI Boot Mode......", "Error detected. Terminating upgrade."}},
        Run_Case{"data corrupt",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     // A corrupt HMI shows as the erase step ending "Data Corrupt".
                     o.hmi.dataCorrupt = true;
                 },
                 [] {}, QStringList{"Erasing HMI......Data Corrupt"}},
        Run_Case{"a status stuck in progress",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     // A status that stays in progress ends the run at the HMI's boot-mode step.
                     o.statusStuck = true;
                 },
                 [] {}, QStringList{"Enabling HMI Boot Mode......", "Error detected. Terminating upgrade."}},
        Run_Case{"an erase whose address wanders back and forth without getting further",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     // The status address moves back and forth without net progress, so the erase
                     // ends with "No Progress" rather than the generic error.
                     o.statusStuck = true;
                     o.statusWanders = true;
                     o.statusFaultsFrom = 4;  // after the three boot-mode reads
                 },
                 [] {}, QStringList{"Erasing HMI......Error Detected (No Progress)"}},
        Run_Case{"a cable pulled in the middle of the CPU-1 write",
                 [](sim::UnitOptions& o) { o.unplugAfter = 1 + 1 + 2 + 1 + 124 + 200; }, [] {},
                 QStringList{"Sending New Program Data......Error Detected"}},
        Run_Case{"a cable pulled in the middle of a secondary stream",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     o.unplugAfter = 1 + 4 + 3 + 1000;
                 },
                 [] {}, QStringList{"Sending New Firmware for HMI......Error Detected"}},
        Run_Case{"erase refused",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     // Puts Exception faults on MailboxErase requests, numbered 1 to 5. The erase
                     // line then ends "Error Detected".
                     for (unsigned n = 1; n <= 5; ++n)
                         o.faults.push_back({sim::FaultType::Exception, sim::RequestKind::MailboxErase, n});
                 },
                 [] {}, QStringList{"Erasing HMI......Error Detected"}},
        Run_Case{"start of programming refused",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     // The same five faults, on the request that starts programming.
                     for (unsigned n = 1; n <= 5; ++n)
                         o.faults.push_back({sim::FaultType::Exception, sim::RequestKind::MailboxStartProg, n});
                 },
                 [] {}, QStringList{"Reprogramming HMI......Error Detected"}},
        Run_Case{"restart refused",
                 [](sim::UnitOptions& o) {
                     Only_HMI_Old(o);
                     // One fault, numbered 1, on the Restart request is enough to fail the last
                     // step.
                     o.faults.push_back({sim::FaultType::Exception, sim::RequestKind::Restart, 1});
                 },
                 [] {}, QStringList{"Restarting System....Error Detected"}}),
    [](const ::testing::TestParamInfo<Run_Case>& p) {
        std::string n;
        // gtest parameter names may hold only letters, digits and underscores. Every other
        // character becomes '_', so "ALL mode" gives "ALL_mode". The cast to unsigned char keeps
        // isalnum defined for negative chars.
        for (char ch : std::string(p.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

}  // namespace
