// The command line: its options, and whole unattended runs of the window on
// the virtual unit, in this process (short waits and ticks) and as programs
// of their own (real time, several at once).
#include "app/program_entry.h"
#include "app/cli/run_outcome.h"
#include "app/cli/unattended_run.h"
#include "app/records/journal.h"
#include "platform/port_claim.h"
#include "platform/serial_port.h"
#include "tests/app/cli_bench.h"
#include "tests/app/sim_process.h"
#include "tests/app/step_watch.h"
#include "tests/app/upgrade_run.h"
#include "tests/firmware/test_package.h"
#include "tests/support/as_other_user.h"
#include "tests/support/captured_stream.h"
#include "tests/support/qt_print.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <thread>

namespace {

using sim::RequestKind;

using testsupport::All_Requests;
using testsupport::Captured;
using testsupport::Cli_Bench;
using testsupport::Expect_Well_Formed;
using testsupport::Json_Lines;
using testsupport::Private_State;

// The entry up to the point where it would make the application object.
struct Early {
    cli::Entry_Plan plan;
    QString out, err;
};
Early Prepare(QStringList args)
{
    args.prepend(QStringLiteral("orvane-updater"));
    Captured out, err;
    Early e{cli::Prepare_Entry(args, {out.File(), err.File()}), {}, {}};
    e.out = out.Text();
    e.err = err.Text();
    return e;
}

// ---- the option table ----

TEST(Command_Line, GoodCombinationsSetTheirOptions)
{
    const auto port = [](const cli::Options& o) { return o.port.toStdString(); };
    const struct {
        QStringList args;
        std::function<bool(const cli::Options&)> holds;
    } cases[] = {
        {{}, [](const cli::Options& o) { return !o.cli && !o.all && o.port.isEmpty() && o.serial.isEmpty(); }},
        {{"--cli"}, [](const cli::Options& o) { return o.cli && !o.json && !o.check; }},
        {{"--cli", "--json"}, [](const cli::Options& o) { return o.cli && o.json; }},
        {{"--cli", "--check"}, [](const cli::Options& o) { return o.cli && o.check; }},
        {{"--cli", "--all", "--json"}, [](const cli::Options& o) { return o.cli && o.all && o.json; }},
        {{"--all"}, [](const cli::Options& o) { return o.all && !o.cli; }},
        {{"--port", "/dev/ttyUSB3"}, [&](const cli::Options& o) { return port(o) == "/dev/ttyUSB3"; }},
        {{"--port=/dev/pts/7", "--cli"}, [&](const cli::Options& o) { return port(o) == "/dev/pts/7" && o.cli; }},
        {{"--serial", "FT1234"}, [](const cli::Options& o) { return o.serial == QStringLiteral("FT1234"); }},
        {{"--keep-latency-timer", "--cli"}, [](const cli::Options& o) { return o.keepLatencyTimer; }},
        {{"--list", "--json"}, [](const cli::Options& o) { return o.list && o.json; }},
        {{"--cli", "--verify"}, [](const cli::Options& o) { return o.cli && o.verify; }},
        {{"--verify"}, [](const cli::Options& o) { return o.verify && !o.cli; }},
        {{"--cli", "--unit-label", "Bay 3"}, [](const cli::Options& o) { return o.unitLabel == QStringLiteral("Bay 3"); }},
        {{"--station", "--cli", "--json", "--all", "--fast", "--trace", "--keep-latency-timer"},
         [](const cli::Options& o) { return o.station && o.cli && o.json && o.all && o.fast && o.trace; }},
        {{"--station", "--station-ports", "FT1*, /dev/serial/by-path/pci-*,"},
         [](const cli::Options& o) {
             return o.station && o.stationPorts == QStringList{"FT1*", "/dev/serial/by-path/pci-*"};
         }},
        {{"--journal", "--csv", "--since", "2026-12-01"},
         [](const cli::Options& o) { return o.journal && o.csv && o.since == QStringLiteral("2026-12-01"); }},
        {{"--journal", "--json"}, [](const cli::Options& o) { return o.journal && o.json && !o.cli; }},
    };
    for (const auto& c : cases) {
        const cli::Parsed p = cli::Parse(QStringList{QStringLiteral("orvane-updater")} + c.args);
        EXPECT_TRUE(p.error.isEmpty()) << c.args.join(' ').toStdString() << ": " << p.error.toStdString();
        EXPECT_TRUE(c.holds(p.options)) << c.args.join(' ').toStdString();
    }
}

TEST(Command_Line, BadUsageNamesTheFaultAndEndsWithItsCode)
{
    const struct {
        QStringList args;
        const char* reason;
    } cases[] = {
        {{"--frobnicate"}, "frobnicate"},
        {{"COM5"}, "Unexpected argument 'COM5'"},
        {{"--port"}, "port"},
        {{"--port", ""}, "--port needs a device path"},
        {{"--serial="}, "--serial needs a serial number"},
        {{"--port", "/dev/a", "--port", "/dev/b"}, "--port given twice"},
        {{"--port", "/dev/a", "--serial", "X"}, "--port and --serial exclude each other"},
        {{"--json"}, "--json needs --cli"},
        {{"--check"}, "--check needs --cli"},
        {{"--cli", "--check", "--all"}, "--check and --all exclude each other"},
        {{"--list", "--cli"}, "--list takes no other option but --json"},
        {{"--list", "--port", "/dev/a"}, "--list takes no other option but --json"},
        {{"--list", "--verify"}, "--list takes no other option but --json"},
        {{"--cli", "--check", "--verify"}, "--check and --verify exclude each other"},
        {{"--station", "--cli", "--port", "/dev/a"}, "--station and --port exclude each other"},
        {{"--station", "--cli", "--serial", "X"}, "--station and --serial exclude each other"},
        {{"--station", "--cli", "--check"}, "--station and --check exclude each other"},
        {{"--station", "--list"}, "--station and --list exclude each other"},
        {{"--station", "--cli", "--unit-label", "A"}, "--station and --unit-label exclude each other"},
        {{"--station", "--station-ports", ","}, "--station-ports needs a list of adapters"},
        {{"--cli", "--station-ports", "FT1"}, "--station-ports needs --station"},
        {{"--journal", "--json", "--csv"}, "--json and --csv exclude each other"},
        {{"--journal", "--cli"}, "--journal and --cli exclude each other"},
        {{"--journal", "--since", "2026-13-01"}, "--since needs a day as YYYY-MM-DD"},
        {{"--journal", "--since", "yesterday"}, "--since needs a day as YYYY-MM-DD"},
        {{"--csv"}, "--csv needs --journal"},
        {{"--since", "2026-12-01"}, "--since needs --journal"},
        {{"--unit-label", "A"}, "--unit-label needs --cli"},
        {{"--forward"}, "--forward needs --journal"},
        {{"--journal", "--forward"}, "--forward needs --journal-server (or ORVANE_JOURNAL_SERVER)"},
        {{"--journal", "--forward", "--csv", "--journal-server", "service=orvane"}, "--forward and --csv exclude each other"},
        {{"--journal", "--journal-server", "a", "--journal-server", "b"}, "--journal-server given twice"},
        {{"--journal-server", "host='x"}, "the journal server's connection string is not understood"},
        // No password reaches the process list or a log.
        {{"--cli", "--journal-server", "postgresql://u:pw@h/db"}, "carries a password: put the password in ~/.pgpass"},
        // A port number past what the port numbering holds would wrap onto
        // another adapter (ttyUSB256 onto COM1): refused, whether it exists or not.
        {{"--cli", "--port", "/dev/ttyUSB255"}, "--port /dev/ttyUSB255: the updater can open ttyUSB0 to ttyUSB254 only"},
        {{"--cli", "--port", "/dev/ttyUSB256"}, "--port /dev/ttyUSB256"},
        {{"--cli", "--port", "/dev/ttyUSB99999999999"}, "--port /dev/ttyUSB99999999999"},
        {{"--port", "/dev/ttyUSB2147483647"}, "--port /dev/ttyUSB2147483647"},
        // A network port's URL is read whole or refused, never half used.
        {{"--cli", "--port", "socket://unit-7"}, "--port socket://unit-7: write a network port as socket://HOST:PORT"},
        {{"--port", "rfc2217://[::1:2217"}, "--port rfc2217://[::1:2217: write a network port as"},
    };
    for (const auto& c : cases) {
        const Early e = Prepare(c.args);
        const std::string what = c.args.join(' ').toStdString();
        ASSERT_TRUE(e.plan.exitCode) << what;
        EXPECT_EQ(*e.plan.exitCode, 64) << what;
        EXPECT_TRUE(e.err.contains(QLatin1String(c.reason))) << what << ": " << e.err.toStdString();
        EXPECT_TRUE(e.err.contains(QStringLiteral("Try 'orvane-updater --help'."))) << what;
        EXPECT_TRUE(e.out.isEmpty()) << what;
    }
}

TEST(Command_Line, HelpNamesEveryOptionAndEveryExitCode)
{
    const Early e = Prepare({QStringLiteral("--help")});
    ASSERT_EQ(e.plan.exitCode, 0);
    for (const char* option : {"--help", "--version", "--list", "--port <path>", "--serial <number>", "--cli",
                               "--json", "--check", "--all", "--keep-latency-timer", "--fast", "--trace", "--verify",
                               "--unit-label <text>", "--station", "--station-ports <list>", "--journal", "--csv",
                               "--since <YYYY-MM-DD>", "--journal-server <conninfo>", "--forward"})
        EXPECT_TRUE(e.out.contains(QLatin1String(option))) << option;
    for (const char* code : {"\n  9   rows still wait", "\n  10  the server refused us"})
        EXPECT_TRUE(e.out.contains(QLatin1String(code))) << code;
    for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  6 ", "\n  7 ", "\n  8 ",
                             "\n  64 "})
        EXPECT_TRUE(e.out.contains(QLatin1String(code))) << code;
    EXPECT_TRUE(e.out.startsWith(QStringLiteral("Usage: orvane-updater"))) << e.out.toStdString();
}

TEST(Command_Line, VersionNamesTheProgramAndTheImagesItCarries)
{
    const Early e = Prepare({QStringLiteral("--version")});
    ASSERT_EQ(e.plan.exitCode, 0);
    // The package's words, as the virtual unit reports them once reprogrammed.
    EXPECT_EQ(e.out, QStringLiteral("orvane-updater " ORVANE_PROJECT_VERSION "\n"
                                    "CPU-1 v2.30\nCPU-2 KX6087 v2.24\nHMI KX6030 v1.12\n"));
}

// ---- whole runs in this process ----

// Versions a unit starts with and reports once reprogrammed.
sim::UnitOptions Up_To_Date()
{
    sim::UnitOptions o = testsupport::Unit_With_Package_Images();
    for (sim::ProcessorOptions* p : {&o.cpu1, &o.cpu2, &o.hmi}) {
        p->version = p->newVersion;
        p->flashHoldsImage = true;
    }
    return o;
}

// Each processor's final version as the result reports it, "null" for none.
QStringList Final_Versions(const QJsonObject& result)
{
    QStringList v;
    for (const QJsonValue& p : result.value(QStringLiteral("versions")).toArray())
        v << p.toObject().value(QStringLiteral("version")).toString(QStringLiteral("null"));
    return v;
}

// Whether each final version was read after the processor's programming:
// "true", "false" (the version it was programmed with) or "null" (not
// programmed).
QStringList Read_After(const QJsonObject& result)
{
    QStringList v;
    for (const QJsonValue& p : result.value(QStringLiteral("versions")).toArray()) {
        const QJsonValue read = p.toObject().value(QStringLiteral("read_after_programming"));
        v << (read.isBool() ? QLatin1String(read.toBool() ? "true" : "false") : QLatin1String("null"));
    }
    return v;
}

// Each processor's version as the run read it at the start.
QStringList Versions_Before(const std::vector<QJsonObject>& events)
{
    QStringList v;
    for (const QJsonObject& e : events) {
        if (e.value(QStringLiteral("event")).toString() != QStringLiteral("versions")) continue;
        for (const QJsonValue& p : e.value(QStringLiteral("processors")).toArray())
            v << p.toObject().value(QStringLiteral("version")).toString();
    }
    return v;
}

// The last list line the run showed.
QString Last_Line(const std::vector<QJsonObject>& events)
{
    QString last;
    for (const QJsonObject& e : events)
        if (e.value(QStringLiteral("event")).toString() == QStringLiteral("line")) last = e.value("text").toString();
    return last;
}

struct Run_Case {
    const char* name;
    std::function<void(sim::UnitOptions&)> unit;
    QStringList args;
    int code;
    const char* outcome;
    // CPU-1, CPU-2, HMI at the end, as the result event reports them, and
    // whether each was read after its programming. Without --verify, CPU-1
    // is read again after its restart; CPU-2 and the HMI are not, and report
    // the version they were programmed with.
    QStringList finalVersions;
    QStringList readAfter;
    bool verified;
    // Whether each processor was programmed (its flash the package's).
    std::array<bool, 3> programmed;
    const char* message;  // a text the run must tell on standard error; empty for none
    const char* lastLine = "";  // the last list line; empty: not checked
};

void PrintTo(const Run_Case& c, std::ostream* os)
{
    *os << c.name;
}

class Cli_Runs : public ::testing::TestWithParam<Run_Case> {};

TEST_P(Cli_Runs, EndWithTheirCodeAndTheTruth)
{
    const Run_Case& c = GetParam();
    sim::UnitOptions o = testsupport::Unit_With_Package_Images();
    if (c.unit) c.unit(o);
    Cli_Bench bench({o});
    const Cli_Bench::Result r = bench.Run(QStringList{"--cli", "--json"} + c.args);
    const sim::UnitReport report = bench.Report(0);
    EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
    Expect_Well_Formed(r);
    if (r.events.empty()) return;
    EXPECT_EQ(r.events.back().value(QStringLiteral("outcome")).toString(), QLatin1String(c.outcome));
    EXPECT_EQ(Final_Versions(r.events.back()), c.finalVersions);
    EXPECT_EQ(Read_After(r.events.back()), c.readAfter);
    EXPECT_EQ(r.events.back().value(QStringLiteral("verified")), QJsonValue(c.verified));
    if (*c.lastLine) {
        EXPECT_EQ(Last_Line(r.events), QLatin1String(c.lastLine));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (c.programmed[i]) {
            EXPECT_EQ(report.processors[i].flashMatchesImage, true) << report.processors[i].name;
        }
    }
    // A run that ends well or changes nothing erases only what it programs.
    if (c.code != 3) {
        EXPECT_EQ(report.RequestCount(RequestKind::BootErase) > 0, c.programmed[0]);
        EXPECT_EQ(report.RequestCount(RequestKind::MailboxErase),
                  (c.programmed[1] ? 1u : 0u) + (c.programmed[2] ? 1u : 0u));
    }
    if (*c.message) {
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
    }
    EXPECT_TRUE(report.violations.empty()) << report.violations.front();
    // --check reads the identification and the versions, and sends nothing else.
    if (c.args.contains(QStringLiteral("--check"))) {
        EXPECT_GT(report.RequestCount(RequestKind::Identify), 0u);
        EXPECT_EQ(All_Requests(report), report.RequestCount(RequestKind::Identify));
    }

    // The run's log holds every list line and the outcome with its code.
    const QString logPath = r.events.back().value(QStringLiteral("log")).toString();
    ASSERT_FALSE(logPath.isEmpty());
    QFile logFile(logPath);
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly)) << logPath.toStdString();
    const QString log = QString::fromUtf8(logFile.readAll());
    for (const QJsonObject& e : r.events) {
        if (e.value(QStringLiteral("event")).toString() != QStringLiteral("line")) continue;
        const QString line = QStringLiteral(" list %1: %2\n")
                                 .arg(e.value(QStringLiteral("index")).toInt())
                                 .arg(e.value(QStringLiteral("text")).toString());
        EXPECT_TRUE(log.contains(line)) << line.toStdString();
    }
    EXPECT_TRUE(log.contains(QStringLiteral(" result: %1 (exit code %2) after ").arg(QLatin1String(c.outcome)).arg(c.code)))
        << log.right(400).toStdString();

    // A run that found a unit leaves one row in the journal, written by the
    // run itself: what it read, what it decided, how it ended and where.
    records::TJournal journal;
    const auto rows = journal.Rows();
    ASSERT_TRUE(rows) << journal.Error().toStdString();
    const bool found = std::any_of(r.events.begin(), r.events.end(), [](const QJsonObject& e) {
        return e.value(QStringLiteral("event")).toString() == QStringLiteral("adapter");
    });
    ASSERT_EQ(rows->size(), found ? 1u : 0u);
    EXPECT_EQ(r.events.back().value(QStringLiteral("journalled")), found ? QJsonValue(true) : QJsonValue(QJsonValue::Undefined));
    if (!found) return;
    const records::Journal_Row& row = rows->front();
    EXPECT_EQ(row.attempt_id, r.events.back().value(QStringLiteral("run")).toString());
    EXPECT_EQ(row.exit_code, c.code);
    EXPECT_EQ(row.outcome, QLatin1String(c.outcome));
    EXPECT_EQ(row.log, logPath);
    EXPECT_EQ(row.adapter_serial, QStringLiteral("FTSN0"));
    EXPECT_EQ(row.processors[0].model, QStringLiteral("KX6101"));
    EXPECT_EQ(row.processors[0].before, Versions_Before(r.events).value(0));
    for (std::size_t i = 0; i < 3; ++i) {
        const QString after = c.finalVersions[static_cast<qsizetype>(i)];
        EXPECT_EQ(row.processors[i].after, after == QStringLiteral("null") ? QString() : after) << i;
    }
    EXPECT_EQ(row.unit_label, c.args.contains(QStringLiteral("--unit-label")) ? QStringLiteral("BENCH 7, \"left\"") : QString());
    // The marked line that failed the run, and none for a run that did not fail.
    EXPECT_EQ(row.failing_line.isEmpty(), c.code != 3) << row.failing_line.toStdString();
    if (c.code == 3) {
        EXPECT_TRUE(outcome::Is_Marked_Line(row.failing_line)) << row.failing_line.toStdString();
    }
    if (outcome::Is_Marked_Line(QLatin1String(c.lastLine))) {
        EXPECT_EQ(row.failing_line, QLatin1String(c.lastLine));
    }
}

const QStringList kPackage_Versions = {"v2.30", "v2.24", "v1.12"};
const QStringList kNone_Programmed = {"null", "null", "null"};

void Cpu1_Current(sim::UnitOptions& o)
{
    o.cpu1.version = o.cpu1.newVersion;
    o.cpu1.flashHoldsImage = true;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cli_Runs,
    ::testing::Values(
        Run_Case{"full_upgrade", {}, {}, 0, "upgraded", kPackage_Versions, {"true", "false", "false"}, false,
                 {true, true, true}, ""},
        Run_Case{"full_upgrade_verified", {}, {"--verify", "--unit-label", "BENCH 7, \"left\""}, 0, "upgraded", kPackage_Versions, {"true", "true", "true"},
                 true, {true, true, true}, "", "Verifying Versions......Done"},
        // The HMI takes its image but starts an older program: the run must
        // not end as if it had been upgraded.
        Run_Case{"verify_finds_an_old_version", [](sim::UnitOptions& o) { o.hmi.newVersion = 111; }, {"--verify"}, 3,
                 "failed", {"v2.30", "v2.24", "v1.11"}, {"true", "true", "true"}, false, {true, true, true}, "",
                 "Verifying Versions......HMI reports KX6030 v1.11, expected v1.12"},
        Run_Case{"up_to_date", [](sim::UnitOptions& o) { o = Up_To_Date(); }, {}, 0, "up to date",
                 kPackage_Versions, kNone_Programmed, false, {false, false, false}, ""},
        Run_Case{"up_to_date_verified", [](sim::UnitOptions& o) { o = Up_To_Date(); }, {"--verify"}, 0, "up to date",
                 kPackage_Versions, kNone_Programmed, true, {false, false, false}, ""},
        Run_Case{"check_upgrade_available", {}, {"--check"}, 8, "upgrade available", {"v2.15", "v2.00", "v1.10"},
                 kNone_Programmed, false, {false, false, false}, ""},
        Run_Case{"check_up_to_date", [](sim::UnitOptions& o) { o = Up_To_Date(); }, {"--check"}, 0, "up to date",
                 kPackage_Versions, kNone_Programmed, false, {false, false, false}, ""},
        // Nothing to program, but CPU-2 is too old for this package.
        Run_Case{"check_cpu2_too_old",
                 [](sim::UnitOptions& o) {
                     o = Up_To_Date();
                     o.cpu2.version = 99;
                 },
                 {"--check"}, 5, "cannot upgrade", {"v2.30", "v0.99", "v1.12"}, kNone_Programmed, false,
                 {false, false, false}, ""},
        Run_Case{"all_on_up_to_date_unit", [](sim::UnitOptions& o) { o = Up_To_Date(); }, {"--all"}, 0, "upgraded",
                 kPackage_Versions, {"true", "false", "false"}, false, {true, true, true}, ""},
        Run_Case{"cpu2_too_old", [](sim::UnitOptions& o) { o.cpu2.version = 99; }, {}, 6,
                 "upgraded, a processor left out", {"v2.30", "v0.99", "v1.12"}, {"true", "null", "false"}, false,
                 {true, false, true}, ""},
        // CPU-2 says nothing: it is given up, and the run still reaches the
        // unit's restart. Its marked line makes the run a failure.
        Run_Case{"cpu2_given_up_before_the_restart",
                 [](sim::UnitOptions& o) {
                     Cpu1_Current(o);
                     o.cpu2.present = false;
                 },
                 {}, 3, "failed", {"v2.30", "null", "v1.12"}, {"null", "null", "false"}, false, {false, false, true},
                 "", "Restarting System....Done"},
        Run_Case{"other_make", [](sim::UnitOptions& o) { o.cpu1.model = 6071; }, {}, 5, "cannot upgrade",
                 {"v2.15", "null", "null"}, kNone_Programmed, false, {false, false, false}, "(Wrong Manufacturer)"},
        Run_Case{"product_without_image", [](sim::UnitOptions& o) { o.cpu1.model = 6106; }, {}, 5,
                 "cannot upgrade", {"v2.15", "null", "null"}, kNone_Programmed, false, {false, false, false},
                 "Incompatible Orvane device"},
        Run_Case{"cpu1_too_old", [](sim::UnitOptions& o) { o.cpu1.version = 199; }, {}, 5, "cannot upgrade",
                 {"v1.99", "v2.00", "v1.10"}, kNone_Programmed, false, {false, false, false}, "Unable To Upgrade!"},
        // Found in its bootloader, the unit's secondaries cannot be read at
        // the start; once CPU-1 runs again they are read and programmed, and
        // none is left out.
        Run_Case{"unit_in_its_bootloader", [](sim::UnitOptions& o) { o.cpu1.startInBootMode = true; }, {"--verify"}, 0,
                 "upgraded", kPackage_Versions, {"true", "true", "true"}, true, {true, true, true}, "",
                 "Verifying Versions......Done"},
        // CPU-2's programming never ends: its version is unknown, not the old one.
        Run_Case{"data_corrupt_in_the_middle",
                 [](sim::UnitOptions& o) {
                     Cpu1_Current(o);
                     o.cpu2.dataCorrupt = true;
                     o.statusFaultsFrom = 5;  // the erase's second status read
                 },
                 {}, 3, "failed", {"v2.30", "null", "v1.10"}, {"null", "false", "null"}, false, {false, false, false},
                 ""},
        // The unit's line goes (the adapter pulled, the unit's end of the
        // pseudo-terminal closed) in the middle of a write: every request
        // after it ends in its reply time-out, and the run at a marked line.
        Run_Case{"line_gone_mid_cpu1_write", [](sim::UnitOptions& o) { o.unplugAfter = 1 + 1 + 2 + 1 + 124 + 200; },
                 {}, 3, "failed", {"null", "v2.00", "v1.10"}, {"false", "null", "null"}, false,
                 {false, false, false}, "", "Sending New Program Data......Error Detected"},
        Run_Case{"line_gone_mid_cpu2_stream",
                 [](sim::UnitOptions& o) {
                     Cpu1_Current(o);
                     o.unplugAfter = 1 + 4 + 3 + 1000;
                 },
                 {}, 3, "failed", {"v2.30", "null", "v1.10"}, {"null", "false", "null"}, false, {false, false, false},
                 "", "Sending New Firmware for CPU-2......Error Detected"}),
    [](const ::testing::TestParamInfo<Run_Case>& p) { return std::string(p.param.name); });

TEST(Cli_Run, NoUnitFoundTellsWhy)
{
    const struct {
        std::function<void(Cli_Bench&)> tree;
        const char* why;
    } cases[] = {
        {[](Cli_Bench&) {}, "No USB serial adapter found.\n(No FTDI adapter is plugged in)."},
        // An adapter whose line leads nowhere: nothing opens.
        {[](Cli_Bench& b) { b.Add_Adapter(0, "/nonexistent/tty"); }, "(Communications timed out)"},
    };
    for (const auto& c : cases) {
        Cli_Bench bench({});
        c.tree(bench);
        const Cli_Bench::Result r = bench.Run({"--cli", "--json"});
        EXPECT_EQ(r.code, 4);
        Expect_Well_Formed(r);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.why))) << r.err.toStdString();
    }
}

// A port another updater holds (run by any user who may open it) is in use;
// a port whose claim cannot be made (here: no descriptor left at that moment)
// is never used unguarded. Either way the unit hears nothing and the run
// ends 4.
TEST(Cli_Run, APortThatCannotBeClaimedIsLeftAlone)
{
    for (const bool exhausted : {false, true}) {
        Cli_Bench bench({Up_To_Date()});
        const std::string device = bench.Unit(0).slavePath();
        platform::Port_Claim other;
        if (!exhausted) {
            ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
            const testsupport::As_Other_User user;
            ASSERT_EQ(other.Take(device), platform::Claim_Result::Ours);
        }
        // No descriptor left just as the scan's step opens the port (named,
        // so that no listing needs one first); the limit is back at the
        // run's first event.
        std::optional<rlimit> saved;
        std::optional<testsupport::Step_Watch> watch;
        bench.On_Ready = [&](TForm3& form) {
            if (!exhausted) return;
            watch.emplace(form, Scan_Step_Message, [&] {
                if (saved) return;
                saved.emplace();
                ::getrlimit(RLIMIT_NOFILE, &*saved);
                const int lowest = ::dup(0);
                ::close(lowest);
                const rlimit none{static_cast<rlim_t>(lowest), saved->rlim_max};
                ::setrlimit(RLIMIT_NOFILE, &none);
            });
        };
        const QString port = QString::fromStdString((bench.Root() / "dev/ttyUSB0").string());
        const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--port", port}, [&](const QJsonObject&) {
            if (saved) ::setrlimit(RLIMIT_NOFILE, &*saved);
        });
        watch.reset();
        EXPECT_EQ(r.code, 4) << exhausted;
        Expect_Well_Formed(r);
        EXPECT_TRUE(r.err.contains(exhausted ? QStringLiteral("(Cannot claim the port)")
                                             : QStringLiteral("(In use by another program)")))
            << r.err.toStdString();
        EXPECT_EQ(All_Requests(bench.Report(0)), 0u) << exhausted;
    }
}

// A stop heard while a frame write holds the window's thread up ends that
// write only when the stop ends the run: before the upgrade one Ctrl-C or a
// hang-up, during it only the second Ctrl-C (the first warns, a hang-up lets
// the upgrade go on). Between writes it ends none; the run then stops, or
// not, as the window's thread decides.
TEST(Cli_Stop, AStopHeardDuringAWriteEndsItOnlyWhenItEndsTheRun)
{
    // A port whose write waits for ever, until its waits are stopped.
    struct Waiting_Port : platform::Port {
        const std::string& Name() const override { return name; }
        void Configure(const platform::LineSettings&) override {}
        void Enable_Rts_Toggle() override {}
        void Set_Dtr(bool) override {}
        void Purge(bool) override {}
        bool Write(const std::uint8_t*, std::size_t, int) override { return false; }
        std::size_t Unread() const override { return 0; }
        platform::Port_Wake Wait(int) override { return platform::Port_Wake::Stop; }
        long Read(std::uint8_t*, std::size_t) override { return -1; }
        void Stop_Waits() override { stopped = true; }
        bool Can_Wait() const override { return true; }
        std::string name = "socket://127.0.0.1:1";
        std::atomic<bool> stopped{false};
    };
    using H = TUnattended_Run::Heard;
    const struct {
        const char* name;
        bool upgrade;  // the upgrade is running
        bool warned;   // a first Ctrl-C came during it, a moment ago
        bool writing;  // the stop comes during a write
        H heard;
        bool writeEnded, runEnded;
    } cases[] = {
        {"Ctrl-C before the upgrade", false, false, true, H::Interrupt, true, true},
        {"hang-up before the upgrade", false, false, true, H::Hang_Up, true, true},
        {"first Ctrl-C during the upgrade", true, false, true, H::Interrupt, false, false},
        {"second Ctrl-C during the upgrade", true, true, true, H::Interrupt, true, true},
        {"hang-up during the upgrade", true, false, true, H::Hang_Up, false, false},
        {"Ctrl-C before the upgrade, between writes", false, false, false, H::Interrupt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
        {
            TUnattended_Run run(*Form3, TUnattended_Run::Settings{false, false, false, false}, [](const QJsonObject&) {});
            Form3->Upgrade_Running = c.upgrade;
            if (c.warned) run.Interrupt();
            ASSERT_FALSE(run.Done());
            Waiting_Port port;
            if (c.writing) Form3->KbrnComms1->OnWriting(&port);
            std::thread([&run, &c] { run.Heard_At_Once(c.heard); }).join();
            EXPECT_EQ(port.stopped.load(), c.writeEnded);
            if (c.writing) Form3->KbrnComms1->OnWriting(nullptr);
            // The window's thread comes to the signal.
            if (c.heard == H::Interrupt) run.Interrupt();
            else run.Hang_Up();
            EXPECT_EQ(run.Done(), c.runEnded);
            if (c.runEnded) {
                EXPECT_EQ(run.Exit_Code(), cli::kExit_Stopped);
            }
            Form3->Upgrade_Running = false;
        }
        Destroy_Forms();
    }
    Reset_Application_Quitting();
}

// Ends before any unit is touched: each with its code and, with --json, a
// result line as the last line.
TEST(Cli_Run, EarlyEndsHaveTheirCodeAndAResultLine)
{
    const struct {
        const char* name;
        std::function<void(testpkg::Test_Package&)> package;  // empty: the shipped one
        QStringList args;
        int code;
        const char* outcome;
        const char* message;
    } cases[] = {
        {"package lacks an image", [](testpkg::Test_Package& p) { p.Put_Word("KX_NUM_1", 6063); }, {}, 1,
         "package lacks an image", "Unknown Product!"},
        {"package damaged", [](testpkg::Test_Package& p) { p.Remove("MB_FW_SLAVE"); }, {}, 2, "package damaged",
         "Resource MB_FW_SLAVE not found"},
        {"no such serial number", {}, {"--serial", "FTSN9"}, 4, "no unit found",
         "No FTDI adapter with the USB serial number FTSN9"},
        {"no such port", {}, {"--port", "/nonexistent/ttyUSB3"}, 4, "no unit found",
         "--port /nonexistent/ttyUSB3: no such device"},
    };
    for (const auto& c : cases) {
        Cli_Bench bench({Up_To_Date()});
        testpkg::Test_Package pkg;
        const QString shipped = firmware::Default_Package_Root();
        if (c.package) {
            c.package(pkg);
            firmware::Set_Default_Package_Root(pkg.Root());
        }
        const Cli_Bench::Result r = bench.Run(QStringList{"--cli", "--json"} + c.args);
        firmware::Set_Default_Package_Root(shipped);
        EXPECT_EQ(r.code, c.code) << c.name;
        Expect_Well_Formed(r);
        if (!r.events.empty()) {
            EXPECT_EQ(r.events.back().value(QStringLiteral("outcome")).toString(), QLatin1String(c.outcome)) << c.name;
        }
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << c.name << ": " << r.err.toStdString();
        EXPECT_EQ(All_Requests(bench.Report(0)), 0u) << c.name;
    }
}

// --journal prints what the runs wrote, as lines, CSV or JSON Lines, from a
// day on; a journal it cannot read ends 4 and says where it looked.
TEST(Cli_Run, JournalPrintsTheRowsAsAskedAndTellsWhenItCannotRead)
{
    Cli_Bench bench({Up_To_Date()});
    {
        records::TJournal journal;
        for (const char* day : {"2026-11-30", "2026-12-02"}) {
            records::Journal_Row row;
            row.attempt_id = QLatin1String(day);
            row.start_utc = QLatin1String(day) + QStringLiteral("T10:00:00Z");
            row.port = QStringLiteral("COM1");
            row.outcome = QStringLiteral("upgraded");
            row.exit_code = 0;
            ASSERT_TRUE(journal.Append(row)) << journal.Error().toStdString();
        }
    }
    const Cli_Bench::Result csv = bench.Run({"--journal", "--csv", "--since", "2026-12-01"});
    EXPECT_EQ(csv.code, 0);
    EXPECT_TRUE(csv.out.startsWith(QStringLiteral("attempt_id,host,"))) << csv.out.toStdString();
    EXPECT_EQ(csv.out.count(QStringLiteral("\r\n")), 2);
    EXPECT_TRUE(csv.out.contains(QStringLiteral("2026-12-02,"))) << csv.out.toStdString();
    const Cli_Bench::Result json = bench.Run({"--journal", "--json"});
    EXPECT_EQ(json.code, 0);
    ASSERT_EQ(json.events.size(), 2u);
    EXPECT_EQ(json.events[1].value(QStringLiteral("attempt_id")).toString(), QStringLiteral("2026-12-02"));
    const Cli_Bench::Result text = bench.Run({"--journal"});
    EXPECT_EQ(text.code, 0);
    EXPECT_TRUE(text.out.contains(QStringLiteral("2026-11-30T10:00:00Z COM1: upgraded (exit code 0)"))) << text.out.toStdString();

    // Not a database: said, with where it looked, and no output.
    QFile file(records::TJournal::Default_Path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(4096, 'x'));
    file.close();
    QFile::remove(records::TJournal::Default_Path() + QStringLiteral("-wal"));
    QFile::remove(records::TJournal::Default_Path() + QStringLiteral("-shm"));
    const Cli_Bench::Result broken = bench.Run({"--journal"});
    EXPECT_EQ(broken.code, 4);
    EXPECT_TRUE(broken.out.isEmpty());
    EXPECT_TRUE(broken.err.contains(QStringLiteral("cannot read the journal"))) << broken.err.toStdString();
}

// A journal that cannot be written changes no run's exit code; its log ends
// with the row, which the next --journal brings back
// once the journal can be written again.
TEST(Cli_Run, ARowTheJournalCannotTakeWaitsInTheLogAndComesBack)
{
    const struct {
        const char* what;
        std::function<void(sim::UnitOptions&)> unit;
        QStringList options;
        int code;
    } cases[] = {
        {"up to date", [](sim::UnitOptions&) {}, {}, 0},
        {"cannot upgrade", [](sim::UnitOptions& o) { o.cpu2.version = 99; }, {"--check"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UnitOptions unit = Up_To_Date();
        c.unit(unit);
        Cli_Bench bench({unit});
        // A folder where the journal's file should be: SQLite cannot open it.
        ASSERT_TRUE(QDir().mkpath(records::TJournal::Default_Path()));
        const Cli_Bench::Result r = bench.Run(QStringList{"--cli", "--json", "--unit-label", "=BAY 7"} + c.options);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        Expect_Well_Formed(r);
        ASSERT_FALSE(r.events.empty());
        const QJsonObject result = r.events.back();
        EXPECT_EQ(result.value(QStringLiteral("journalled")), QJsonValue(false));
        const QString run = result.value(QStringLiteral("run")).toString();
        const QString log = result.value(QStringLiteral("log")).toString();
        const std::optional<records::Journal_Row> waiting = records::Waiting_Row_In_Log(log);
        ASSERT_TRUE(waiting) << log.toStdString();
        EXPECT_EQ(waiting->attempt_id, run);
        EXPECT_EQ(waiting->exit_code, c.code);
        EXPECT_EQ(waiting->unit_label, QStringLiteral("=BAY 7"));

        ASSERT_TRUE(QDir(records::TJournal::Default_Path()).removeRecursively());
        for (int again = 0; again < 2; ++again) {
            const Cli_Bench::Result journal = bench.Run({"--journal", "--json"});
            EXPECT_EQ(journal.code, 0) << journal.err.toStdString();
            ASSERT_EQ(journal.events.size(), 1u) << journal.out.toStdString();
            EXPECT_EQ(journal.events[0].value(QStringLiteral("attempt_id")).toString(), run);
            EXPECT_EQ(journal.events[0].value(QStringLiteral("unit_label")).toString(), QStringLiteral("=BAY 7"));
        }
        EXPECT_FALSE(records::Row_Waits_In_Log(log));
    }
}

// The highest adapter number the port numbering holds opens exactly that
// adapter, under its own COM name.
TEST(Cli_Run, PortOpensExactlyThePathNamed)
{
    Cli_Bench bench({Up_To_Date()});
    bench.Add_Adapter(254, bench.Unit(0).slavePath());
    const QString path = QString::fromStdString((bench.Root() / "dev/ttyUSB254").string());
    const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--port", path});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    Expect_Well_Formed(r);
    for (const QJsonObject& e : r.events) {
        EXPECT_EQ(e.value(QStringLiteral("port")).toString(), QStringLiteral("COM255"));
    }
}

// --fast and --trace through the entry: the run ends well and its log holds
// every byte with its reading.
TEST(Cli_Run, FastAndTraceReachTheRunAndItsLog)
{
    Cli_Bench bench({Up_To_Date()});
    bool fast = false;
    bench.On_Ready = [&](TForm3& form) { fast = form.KbrnComms1->pFastTurnaround; };
    const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--fast", "--trace"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(fast);
    ASSERT_FALSE(r.events.empty());
    QFile logFile(r.events.back().value(QStringLiteral("log")).toString());
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logFile.readAll());
    // The scan's first request, CPU-1's identification, as sent and as read.
    EXPECT_TRUE(log.contains(QStringLiteral(" TX 17 03 00 00 00 02 C6 FD  | Modbus slave 23 function 3 read register 0 "
                                            "count 2, CRC good")))
        << log.left(2000).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral(" RX 17 03 04 17 D5 00 E6"))) << log.left(2000).toStdString();
}

TEST(Cli_Run, TextOutputShowsScanLinesListLinesAndTheResult)
{
    Cli_Bench bench({Up_To_Date()});
    const Cli_Bench::Result r = bench.Run({"--cli"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("scan: COM1 open.\nscan: COM1 found OV.\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("CPU-2: KX6087 v2.24, package KX6087 v2.24: up to date\n")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("result: up to date (exit code 0)"))) << r.out.toStdString();
}

// ---- Ctrl-C ----

// One Ctrl-C or a hang-up (the terminal closed, the SSH connection dropped)
// during the upgrade: the run says so and goes on to its end.
TEST(Cli_Interrupt, OneSignalDuringTheUpgradeLetsItFinish)
{
    const struct {
        int signal;
        const char* said;
    } cases[] = {{SIGINT, "again within 3 seconds"}, {SIGHUP, "hung up during the upgrade"}};
    for (const auto& c : cases) {
        Cli_Bench bench({testsupport::Unit_With_Package_Images()});
        bool sent = false;
        const Cli_Bench::Result r = bench.Run({"--cli", "--json"}, [&](const QJsonObject& e) {
            if (!sent && e.value(QStringLiteral("event")).toString() == QStringLiteral("progress")) {
                sent = true;
                std::raise(c.signal);
            }
        });
        ASSERT_TRUE(sent) << c.said;
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.said))) << r.err.toStdString();
        for (const auto& p : bench.Report(0).processors) EXPECT_EQ(p.flashMatchesImage, true) << p.name;
    }
}

// The same before the upgrade has begun: the run stops at once.
TEST(Cli_Interrupt, OneSignalBeforeTheUpgradeStopsAtOnce)
{
    for (const int signal : {SIGINT, SIGHUP}) {
        Cli_Bench bench({testsupport::Unit_With_Package_Images()});
        bool sent = false;
        const Cli_Bench::Result r = bench.Run({"--cli", "--json"}, [&](const QJsonObject& e) {
            if (!sent && e.value(QStringLiteral("event")).toString() == QStringLiteral("scan")) {
                sent = true;
                std::raise(signal);
            }
        });
        EXPECT_EQ(r.code, 7) << signal;
        EXPECT_EQ(r.events.back().value(QStringLiteral("outcome")).toString(), QStringLiteral("stopped"));
        EXPECT_EQ(bench.Report(0).RequestCount(RequestKind::UpgradeMode), 0u) << signal;
    }
}

// Ctrl-C twice at points of the upgrade where the unit is half written: the
// run stops there, sends nothing more, and leaves the processor where a
// later run finds it (CPU-1 in its bootloader, CPU-2 in boot mode).
TEST(Cli_Interrupt, TwiceDuringTheUpgradeStopsWhereItIs)
{
    const struct {
        const char* line;  // the list line during whose progress the stop comes
        bool cpu1;         // CPU-1's programming, else CPU-2's
    } points[] = {
        {"Erasing Program Memory......", true},
        {"Sending New Firmware......", true},
        {"Sending New Firmware for CPU-2......", false},
    };
    for (const auto& point : points) {
        Cli_Bench bench({testsupport::Unit_With_Package_Images()});
        unsigned framesSent = 0;
        std::optional<unsigned> framesAtStop;
        bench.On_Ready = [&](TForm3& form) {
            form.KbrnComms1->OnTrace = [&](bool sent, const std::uint8_t*, std::size_t, auto) { framesSent += sent; };
        };
        std::map<int, QString> lines;
        bool sent = false;
        const Cli_Bench::Result r = bench.Run({"--cli", "--json"}, [&](const QJsonObject& e) {
            const QString kind = e.value(QStringLiteral("event")).toString();
            const int index = e.value(QStringLiteral("index")).toInt(-1);
            if (kind == QStringLiteral("line")) lines[index] = e.value(QStringLiteral("text")).toString();
            if (!sent && kind == QStringLiteral("progress") && lines[index] == QLatin1String(point.line) &&
                e.value(QStringLiteral("percent")).toInt() >= 10) {
                sent = true;
                std::raise(SIGINT);
                std::raise(SIGTERM);
            }
            if (kind == QStringLiteral("result")) framesAtStop = framesSent;
        });
        EXPECT_EQ(r.code, 7) << point.line << r.err.toStdString();
        ASSERT_TRUE(framesAtStop) << point.line;
        EXPECT_EQ(framesSent, *framesAtStop) << point.line << ": sent after the stop";
        EXPECT_EQ(r.events.back().value(QStringLiteral("outcome")).toString(), QStringLiteral("stopped"));
        // The port is free for the next run.
        platform::Port_Claim claim;
        EXPECT_EQ(claim.Take(bench.Unit(0).slavePath()), platform::Claim_Result::Ours);
        claim.Release();
        const sim::UnitReport report = bench.Report(0);
        EXPECT_EQ(report.RequestCount(RequestKind::Restart), 0u) << point.line;
        if (point.cpu1) {
            EXPECT_EQ(report.RequestCount(RequestKind::BootModeOff), 0u) << point.line;
            EXPECT_EQ(report.RequestCount(RequestKind::BootReset), 0u) << point.line;
            EXPECT_EQ(report.processors[0].mode, "bootloader") << point.line;
        } else {
            EXPECT_EQ(report.processors[1].mode, "bootloader") << point.line;
        }
    }
}

// ---- adapters by serial number ----

TEST(Cli_Adapters, ListShowsEachFtdiAdapter)
{
    Cli_Bench bench({});
    bench.Add_Adapter(0, "/dev/null");
    bench.Add_Adapter(1, "/dev/null");
    const std::string root = bench.Root().string();
    const Cli_Bench::Result text = bench.Run({"--list"});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, QString::fromStdString("COM1\t" + root + "/dev/ttyUSB0\tFTSN0\t16 ms\n"
                                                "COM2\t" + root + "/dev/ttyUSB1\tFTSN1\t16 ms\n"));
    const Cli_Bench::Result json = bench.Run({"--list", "--json"});
    ASSERT_EQ(json.events.size(), 2u) << json.out.toStdString();
    EXPECT_EQ(json.events[1], (QJsonObject{{"port", "COM2"},
                                           {"path", QString::fromStdString(root + "/dev/ttyUSB1")},
                                           {"manufacturer", "FTDI"},
                                           {"serial", "FTSN1"},
                                           {"latency_timer", 16}}));
}

// No adapter is no failure: nothing on standard output, the reason on
// standard error, 0. A listing that cannot be read is one: 4.
TEST(Cli_Adapters, ListWithoutAdaptersOrWithoutAListing)
{
    Cli_Bench bench({});
    std::filesystem::create_directories(bench.Root() / "sys/class/tty");
    const Cli_Bench::Result none = bench.Run({"--list"});
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.out.isEmpty()) << none.out.toStdString();
    EXPECT_EQ(none.err, QStringLiteral("No FTDI adapter is plugged in.\n"));

    std::filesystem::remove_all(bench.Root() / "sys");
    for (const char* json : {"", "--json"}) {
        const Cli_Bench::Result failed = bench.Run(*json ? QStringList{"--list", json} : QStringList{"--list"});
        EXPECT_EQ(failed.code, 4);
        EXPECT_TRUE(failed.out.isEmpty()) << failed.out.toStdString();
        EXPECT_TRUE(failed.err.startsWith(QStringLiteral("orvane-updater: cannot list the serial adapters (")))
            << failed.err.toStdString();
    }
}

TEST(Cli_Adapters, SerialPicksThatAdapterOnly)
{
    Cli_Bench bench({Up_To_Date(), Up_To_Date()});
    const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--serial", "FTSN1"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    QStringList scan;
    for (const QJsonObject& e : r.events)
        if (e.value(QStringLiteral("event")).toString() == QStringLiteral("scan")) scan << e.value("line").toString();
    EXPECT_EQ(scan, (QStringList{"COM2 open.", "COM2 found OV."}));
    for (const QJsonObject& e : r.events) {
        if (e.value(QStringLiteral("event")).toString() == QStringLiteral("adapter")) {
            EXPECT_EQ(e.value(QStringLiteral("serial")).toString(), QStringLiteral("FTSN1"));
        }
    }
    EXPECT_EQ(All_Requests(bench.Report(0)), 0u);
    EXPECT_GT(All_Requests(bench.Report(1)), 0u);

    const Cli_Bench::Result none = bench.Run({"--cli", "--serial", "FTSN9"});
    EXPECT_EQ(none.code, 4);
    EXPECT_TRUE(none.err.contains(QStringLiteral("No FTDI adapter with the USB serial number FTSN9")));
}

}  // namespace

// ---- several runs at once, as programs of their own (real time) ----

namespace parallel {

// Long enough for the slowest of several real-time runs sharing two cores.
constexpr int kRun_Bound_Ms = 400000;

using testsupport::Sim;
using testsupport::Start;

struct Ended {
    int code = -1;
    std::vector<QJsonObject> events;
    QString err;
};
Ended Wait(QProcess& p)
{
    EXPECT_TRUE(p.waitForFinished(kRun_Bound_Ms));
    Ended e;
    e.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    e.events = Json_Lines(QString::fromUtf8(p.readAllStandardOutput()));
    e.err = QString::fromLocal8Bit(p.readAllStandardError());
    return e;
}

QString Adapter_Port(const Ended& e)
{
    for (const QJsonObject& o : e.events)
        if (o.value(QStringLiteral("event")).toString() == QStringLiteral("adapter")) return o.value("port").toString();
    return {};
}

TEST(Cli_Parallel, ThreeRunsOnThreeUnitsAllSucceed)
{
    const Private_State state;
    std::vector<std::unique_ptr<Sim>> units;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < 3; ++i) units.push_back(std::make_unique<Sim>(state.Path()));
    for (const auto& u : units)
        runs.push_back(Start(QStringLiteral(ORVANE_UPDATER_PATH), {"--cli", "--json", "--port", u->Line()}, state.Path()));
    for (std::size_t i = 0; i < 3; ++i) {
        const Ended e = Wait(*runs[i]);
        EXPECT_EQ(e.code, 0) << e.err.toStdString();
        EXPECT_EQ(Adapter_Port(e), units[i]->Line());
        const QJsonObject report = units[i]->Stop();
        for (const QJsonValue& p : report.value(QStringLiteral("processors")).toArray())
            EXPECT_EQ(p.toObject().value(QStringLiteral("flashMatchesImage")), QJsonValue(true)) << i;
        EXPECT_EQ(report.value(QStringLiteral("violations")).toArray().size(), 0) << i;
    }
}

// A script that stops reading (`| head -n 3`) and a cron job or service
// without XDG_RUNTIME_DIR: the upgrade goes on to its end and its exit code
// is the run's; Qt's complaints go to the log, never to standard error. The
// output closes with the run's first lines, before any processor is
// programmed: a unit that needs only its HMI shows it as well as any.
TEST(Cli_Parallel, AClosedOutputNeverStopsTheUpgrade)
{
    const Private_State state;
    Sim unit(state.Path(), {"--cpu1", "6101:230:230", "--cpu2", "6087:224:224"});
    const QString errFile = state.Path() + QStringLiteral("/stderr.txt");
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), state.Path());
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    shell.setProcessEnvironment(env);
    shell.start(QStringLiteral("bash"),
                {"-c", "\"$0\" --cli --json --port \"$1\" 2>\"$2\" | head -n 3 >/dev/null; exit ${PIPESTATUS[0]}",
                 QStringLiteral(ORVANE_UPDATER_PATH), unit.Line(), errFile});
    ASSERT_TRUE(shell.waitForFinished(parallel::kRun_Bound_Ms));
    EXPECT_EQ(shell.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(shell.exitCode(), 0);
    const QJsonObject report = unit.Stop();
    const QJsonArray processors = report.value(QStringLiteral("processors")).toArray();
    ASSERT_EQ(processors.size(), 3);
    EXPECT_EQ(processors[2].toObject().value(QStringLiteral("flashMatchesImage")), QJsonValue(true));
    EXPECT_EQ(report.value(QStringLiteral("violations")).toArray().size(), 0);

    QFile err(errFile);
    ASSERT_TRUE(err.open(QIODevice::ReadOnly));
    const QString errText = QString::fromLocal8Bit(err.readAll());
    EXPECT_FALSE(errText.contains(QStringLiteral("QStandardPaths"))) << errText.toStdString();
    // The log says what happened to the output, and keeps Qt's words.
    const QStringList logs = QDir(state.Path() + QStringLiteral("/orvane-updater")).entryList({"*.log"});
    ASSERT_EQ(logs.size(), 1) << logs.join(' ').toStdString();
    QFile log(state.Path() + QStringLiteral("/orvane-updater/") + logs.front());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(logText.contains(QStringLiteral("output: cannot write the run's output (Broken pipe); the run goes on")))
        << logText.right(1000).toStdString();
    EXPECT_TRUE(logText.contains(QStringLiteral("result: upgraded (exit code 0)"))) << logText.right(1000).toStdString();
}

// Two plain runs started together on a tree with two adapters: the first to
// claim a port keeps it through the bootloader hand-over's close and reopen;
// the other finds it in use and takes the next one.
TEST(Cli_Parallel, TwoPlainRunsTakeOneUnitEach)
{
    const Private_State state;
    sim::Adapter_Tree tree;
    std::vector<std::unique_ptr<sim::VirtualUnit>> units;
    for (int i = 0; i < 2; ++i) {
        units.push_back(std::make_unique<sim::VirtualUnit>(testsupport::Unit_With_Package_Images()));
        units.back()->start();
        tree.Add_Adapter(i, "FTDI", units.back()->slavePath());
    }
    const QString root = QString::fromStdString(tree.Root().string());
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < 2; ++i)
        runs.push_back(Start(QStringLiteral(CLI_ENTRY_RUNNER_PATH), {root, "--cli", "--json"}, state.Path()));
    QStringList ports;
    for (auto& run : runs) {
        const Ended e = Wait(*run);
        EXPECT_EQ(e.code, 0) << e.err.toStdString();
        ports << Adapter_Port(e);
    }
    ports.sort();
    EXPECT_EQ(ports, (QStringList{"COM1", "COM2"}));
    for (auto& u : units) {
        u->stop();
        const sim::UnitReport r = u->report();
        // One upgrade each, and no request out of order from a second updater.
        EXPECT_EQ(r.RequestCount(RequestKind::UpgradeMode), 1u);
        EXPECT_EQ(r.RequestCount(RequestKind::Restart), 1u);
        EXPECT_TRUE(r.violations.empty()) << r.violations.front();
        for (const auto& p : r.processors) EXPECT_EQ(p.flashMatchesImage, true) << p.name;
    }
}

}  // namespace parallel
