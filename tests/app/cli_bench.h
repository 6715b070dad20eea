#pragma once
// Whole unattended runs in the test's process: the entry as the program runs
// it, against virtual units behind a fake device tree of FTDI adapters, with
// short waits and ticks; what it printed, read back.
#include "app/program_entry.h"
#include "sim/adapter_tree.h"
#include "sim/virtual_unit.h"
#include "tests/app/upgrade_run.h"
#include "tests/support/captured_stream.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <vector>

namespace testsupport {

// Every test's state in a folder of its own.
class Private_State {
public:
    Private_State()
    {
        qputenv("XDG_STATE_HOME", dir_.path().toLocal8Bit());
    }
    ~Private_State() { qunsetenv("XDG_STATE_HOME"); }
    QString Path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// Each line of --json output as an object; a line that is no JSON object
// fails the test.
inline std::vector<QJsonObject> Json_Lines(const QString& out)
{
    std::vector<QJsonObject> events;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        EXPECT_TRUE(error.error == QJsonParseError::NoError && doc.isObject()) << line.toStdString();
        events.push_back(doc.object());
    }
    return events;
}

// A fake device tree with FTDI adapters, each with a virtual unit and a USB
// serial number, and the entry run against it with short waits and ticks.
class Cli_Bench {
public:
    explicit Cli_Bench(std::vector<sim::UnitOptions> units)
    {
        Reset_Application_Quitting();
        Set_Wait_Scale(0.01);
        comms::TKbrnComms::Set_Tick_Scale(0.3);
        for (std::size_t i = 0; i < units.size(); ++i) {
            units_.push_back(std::make_unique<sim::VirtualUnit>(std::move(units[i])));
            units_.back()->start();
            Add_Adapter(static_cast<int>(i), units_.back()->slavePath());
        }
    }
    ~Cli_Bench()
    {
        for (auto& u : units_) u->stop();
        comms::TKbrnComms::Set_Tick_Scale(1.0);
        Set_Wait_Scale(1.0);
    }

    void Add_Adapter(int n, const std::string& path)
    {
        tree_.Add_Adapter(n, "FTDI", path, "FTSN" + std::to_string(n));
    }

    sim::VirtualUnit& Unit(std::size_t i) { return *units_.at(i); }
    const std::filesystem::path& Root() const { return tree_.Root(); }

    struct Result {
        int code = -1;
        QString out, err;
        std::vector<QJsonObject> events;
    };
    // `onEvent` sees each event as it is printed.
    Result Run(QStringList args, std::function<void(const QJsonObject&)> onEvent = {})
    {
        args.prepend(QStringLiteral("orvane-updater"));
        Captured out, err;
        const cli::Streams io{out.File(), err.File()};
        Result r;
        const cli::Entry_Plan plan = cli::Prepare_Entry(args, io);
        if (plan.exitCode) {
            r.code = *plan.exitCode;
        } else {
            std::vector<std::unique_ptr<testsupport::Quiet_Line_Ticks>> ticks;
            cli::Entry_Hooks hooks;
            hooks.formsReady = [&](TForm3& form) {
                form.KbrnComms1->pInterCharTime = 1;
                for (auto& u : units_)
                    ticks.push_back(std::make_unique<testsupport::Quiet_Line_Ticks>(*u, *form.KbrnComms1));
                if (On_Ready) On_Ready(form);
            };
            hooks.event = std::move(onEvent);
            r.code = cli::Run_Entry(plan, io, hooks);
        }
        r.out = out.Text();
        r.err = err.Text();
        if (args.contains(QStringLiteral("--json"))) r.events = Json_Lines(r.out);
        return r;
    }

    // Called with the window once it exists, before the run starts.
    std::function<void(TForm3&)> On_Ready;

    sim::UnitReport Report(std::size_t i)
    {
        units_.at(i)->stop();
        return units_.at(i)->report();
    }

private:
    Private_State state_;
    sim::Adapter_Tree tree_;
    std::vector<std::unique_ptr<sim::VirtualUnit>> units_;
};

inline unsigned All_Requests(const sim::UnitReport& r)
{
    return std::accumulate(r.requests.begin(), r.requests.end(), 0u);
}

// The --json stream is well formed: every event named and timed in order,
// the result last with the run's exit code.
inline void Expect_Well_Formed(const Cli_Bench::Result& r)
{
    ASSERT_FALSE(r.events.empty()) << r.err.toStdString();
    double last = 0;
    for (const QJsonObject& e : r.events) {
        EXPECT_FALSE(e.value(QStringLiteral("event")).toString().isEmpty());
        const double t = e.value(QStringLiteral("time")).toDouble(-1);
        EXPECT_GE(t, last) << QJsonDocument(e).toJson().toStdString();
        last = t;
    }
    // One run identifier on every event; the port on every event from the
    // adapter's on (from the first with --port or --serial).
    const QString run = r.events.front().value(QStringLiteral("run")).toString();
    EXPECT_FALSE(run.isEmpty());
    bool portKnown = false;
    for (const QJsonObject& e : r.events) {
        EXPECT_EQ(e.value(QStringLiteral("run")).toString(), run);
        portKnown = portKnown || e.value(QStringLiteral("event")).toString() == QStringLiteral("adapter");
        if (portKnown) {
            EXPECT_FALSE(e.value(QStringLiteral("port")).toString().isEmpty());
        }
    }
    const QJsonObject& result = r.events.back();
    EXPECT_EQ(result.value(QStringLiteral("event")).toString(), QStringLiteral("result"));
    EXPECT_EQ(result.value(QStringLiteral("exit_code")).toInt(-1), r.code);
    for (std::size_t i = 0; i + 1 < r.events.size(); ++i)
        EXPECT_NE(r.events[i].value(QStringLiteral("event")).toString(), QStringLiteral("result"));
}

}  // namespace testsupport
