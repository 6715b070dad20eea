// The station on a tree of virtual adapters, its runs real updater processes
// against virtual units (orvane-sim) in real time; the station's own
// intervals shortened. The units need only their HMI, to keep the time down.
#include "app/program_entry.h"
#include "app/records/journal.h"
#include "app/station/station.h"
#include "app/station/station_window.h"
#include "firmware/bootloader.h"
#include "firmware/bootloader_frame.h"
#include "sim/adapter_tree.h"
#include "tests/firmware/test_package.h"
#include "tests/app/sim_process.h"
#include "tests/support/captured_stream.h"
#include "tests/support/message_watcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace {

using testsupport::Sim;

// Long enough for several real-time runs sharing two cores.
constexpr int kBound_Ms = 400000;
// CPU-1 and CPU-2 as the package has them: only the HMI is programmed.
const QStringList kHmi_Only = {"--cpu1", "6101:230:230", "--cpu2", "6087:224:224"};

class Station_Bench {
public:
    Station_Bench()
    {
        qputenv("XDG_STATE_HOME", state_.path().toLocal8Bit());
        qputenv("ORVANE_DEVICE_ROOT", QByteArray::fromStdString(tree_.Root().string()));
        std::filesystem::create_directories(tree_.Root() / "dev");
        std::filesystem::create_directories(tree_.Root() / "sys/class/tty");
    }
    ~Station_Bench()
    {
        qunsetenv("ORVANE_DEVICE_ROOT");
        qunsetenv("XDG_STATE_HOME");
    }
    QString State() const { return state_.path(); }
    sim::Adapter_Tree& Tree() { return tree_; }

    // Runs the station; `step` sees each event as it goes out, and stops
    // the station (TStation::Interrupt) when the test has seen enough.
    struct Result {
        int code = -1;
        std::vector<QJsonObject> events;
        QString err;
    };
    Result Run(QStringList args, const std::function<void(Result&, station::TStation&)>& step)
    {
        args.prepend(QStringLiteral("orvane-updater"));
        testsupport::Captured out, err;
        const cli::Streams io{out.File(), err.File()};
        const cli::Entry_Plan plan = cli::Prepare_Entry(args, io);
        Result r;
        EXPECT_FALSE(plan.exitCode);
        if (plan.exitCode) return r;
        cli::Entry_Hooks hooks;
        hooks.station = [](station::Settings& s) {
            s.program = QStringLiteral(ORVANE_UPDATER_PATH);
            s.rescanMs = 1000;
            s.probeMs = 300;
        };
        QTimer bound;
        hooks.stationReady = [&](station::TStation& st) {
            QObject::connect(&st, &station::TStation::Event, &st, [&r, &st, &step](const QJsonObject& e) {
                r.events.push_back(e);
                step(r, st);
            });
            // Whatever happens, the test ends.
            bound.setSingleShot(true);
            QObject::connect(&bound, &QTimer::timeout, &st, [&st] {
                ADD_FAILURE() << "the station did not end in time";
                st.Interrupt();
                st.Interrupt();
            });
            bound.start(kBound_Ms);
        };
        r.code = cli::Run_Entry(plan, io, hooks);
        r.err = err.Text();
        return r;
    }

private:
    QTemporaryDir state_;
    sim::Adapter_Tree tree_;
};

std::vector<QJsonObject> Unit_Events(const std::vector<QJsonObject>& events, const QString& state = {})
{
    std::vector<QJsonObject> out;
    for (const QJsonObject& e : events) {
        if (e.value(QStringLiteral("event")).toString() == QStringLiteral("unit") &&
            (state.isEmpty() || e.value(QStringLiteral("state")).toString() == state))
            out.push_back(e);
    }
    return out;
}

void Expect_Hmi_Programmed(Sim& unit, const char* which)
{
    const QJsonObject report = unit.Stop();
    const QJsonArray processors = report.value(QStringLiteral("processors")).toArray();
    ASSERT_EQ(processors.size(), 3) << which;
    EXPECT_EQ(processors[2].toObject().value(QStringLiteral("flashMatchesImage")), QJsonValue(true)) << which;
}

bool Is(const QJsonObject& e, const char* state)
{
    return e.value(QStringLiteral("event")).toString() == QStringLiteral("unit") &&
           e.value(QStringLiteral("state")).toString() == QLatin1String(state);
}

// Three adapters plugged one after another while the first run goes on:
// three passes and three rows, each unit's HMI holding the package's image;
// left plugged after their pass, none is taken again over ten probes and more.
TEST(Station, UnitsPluggedOneAfterAnotherEachPassOnceAndAreJournalled)
{
    Station_Bench bench;
    std::vector<std::unique_ptr<Sim>> units;
    for (int i = 0; i < 3; ++i) units.push_back(std::make_unique<Sim>(bench.State(), kHmi_Only));
    bench.Tree().Add_Adapter(0, "FTDI", units[0]->Line().toStdString(), "FTSN0");
    int taken = 0;
    int ended = 0;
    const auto r = bench.Run({"--station", "--cli", "--json"}, [&](Station_Bench::Result& res, station::TStation& st) {
        const QJsonObject& e = res.events.back();
        if (Is(e, "taken") && ++taken < 3)
            bench.Tree().Add_Adapter(taken, "FTDI", units[static_cast<std::size_t>(taken)]->Line().toStdString(),
                                     "FTSN" + std::to_string(taken));
        if ((Is(e, "passed") || Is(e, "failed")) && ++ended == 3) {
            // Four seconds: more than ten probes of each, the units plugged.
            QTimer::singleShot(4000, &st, [&st] { st.Interrupt(); });
        }
    });
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(Unit_Events(r.events, QStringLiteral("taken")).size(), 3u);
    EXPECT_EQ(Unit_Events(r.events, QStringLiteral("passed")).size(), 3u);
    ASSERT_FALSE(r.events.empty());
    const QJsonObject summary = r.events.back();
    EXPECT_EQ(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
    EXPECT_EQ(summary.value(QStringLiteral("passed")), QJsonValue(3));
    EXPECT_EQ(summary.value(QStringLiteral("exit_code")), QJsonValue(0));
    // Each unit's events relayed, carrying their run, and the unit's own
    // events naming the same run.
    for (const QJsonObject& passed : Unit_Events(r.events, QStringLiteral("passed"))) {
        const QString run = passed.value(QStringLiteral("run")).toString();
        EXPECT_FALSE(run.isEmpty());
        EXPECT_TRUE(std::any_of(r.events.begin(), r.events.end(), [&](const QJsonObject& e) {
            return e.value(QStringLiteral("event")).toString() == QStringLiteral("result") &&
                   e.value(QStringLiteral("run")).toString() == run && e.value(QStringLiteral("verified")).toBool();
        }));
    }
    records::TJournal journal;
    const auto rows = journal.Rows();
    ASSERT_TRUE(rows) << journal.Error().toStdString();
    EXPECT_EQ(rows->size(), 3u);
    for (const records::Journal_Row& row : *rows) {
        EXPECT_EQ(row.exit_code, 0);
        EXPECT_EQ(row.processors[2].after, QStringLiteral("v1.12"));
    }
    for (std::size_t i = 0; i < 3; ++i) Expect_Hmi_Programmed(*units[i], std::to_string(i).c_str());
}

// Every request the unit's report counts.
int Requests(Sim& unit)
{
    int n = 0;
    const QJsonObject requests = unit.Stop().value(QStringLiteral("requests")).toObject();
    for (const QJsonValue& v : requests) n += v.toInt();
    return n;
}

// A unit that fails mid-run fails with its marked line and is not taken
// again while it stays plugged, and a unit beside it goes on to pass; an adapter on the bench with no unit gets
// only the probe's two questions and no run; an adapter of another maker,
// and one outside --station-ports, are never opened.
TEST(Station, AFailureIsNamedAndOnlyAllowedAdaptersAreEverOpened)
{
    Station_Bench bench;
    Sim failing(bench.State(), kHmi_Only + QStringList{"--corrupt-hmi"});
    Sim good(bench.State(), kHmi_Only);
    Sim otherMaker(bench.State());
    Sim notAllowed(bench.State());
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string benchLine = ::ttyname(slave);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    bench.Tree().Add_Adapter(0, "FTDI", failing.Line().toStdString(), "FTSN0");
    bench.Tree().Add_Adapter(1, "FTDI", benchLine, "FTSN1");
    bench.Tree().Add_Adapter(2, "Prolific", otherMaker.Line().toStdString());
    bench.Tree().Add_Adapter(3, "FTDI", notAllowed.Line().toStdString(), "OTHER3");
    bench.Tree().Add_Adapter(4, "FTDI", good.Line().toStdString(), "FTSN4");

    const auto r = bench.Run({"--station", "--cli", "--json", "--station-ports", "FTSN*"},
                             [ended = 0](Station_Bench::Result& res, station::TStation& st) mutable {
        // Over ten probes after both ended, the units still plugged.
        if ((Is(res.events.back(), "failed") || Is(res.events.back(), "passed")) && ++ended == 2)
            QTimer::singleShot(4000, &st, [&st] { st.Interrupt(); });
    });
    EXPECT_EQ(r.code, 3) << r.err.toStdString();
    const auto failed = Unit_Events(r.events, QStringLiteral("failed"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value(QStringLiteral("serial")).toString(), QStringLiteral("FTSN0"));
    EXPECT_TRUE(failed[0].value(QStringLiteral("reason")).toString().endsWith(QStringLiteral("Data Corrupt")))
        << failed[0].value(QStringLiteral("reason")).toString().toStdString();
    // The other unit's run went on to its pass.
    const auto passed = Unit_Events(r.events, QStringLiteral("passed"));
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].value(QStringLiteral("serial")).toString(), QStringLiteral("FTSN4"));
    EXPECT_EQ(Unit_Events(r.events, QStringLiteral("taken")).size(), 2u);

    // What reached the bench adapter: the identification read and the
    // bootloader's identity query, nothing else; and no run log for it.
    std::vector<std::uint8_t> sent(65536);
    const ssize_t n = ::read(master, sent.data(), sent.size());
    ::close(master);
    ::close(slave);
    ASSERT_GT(n, 8);
    sent.resize(static_cast<std::size_t>(n));
    const std::vector<std::uint8_t> identify(sent.begin(), sent.begin() + 8);
    EXPECT_EQ(identify[1], 3);
    const std::vector<std::uint8_t> identity = firmware::BL_Request_Frame(firmware::BL_Cmd_Identity, 4, {});
    for (std::size_t at = 0; at < sent.size();) {
        const auto is = [&](const std::vector<std::uint8_t>& frame) {
            return sent.size() - at >= frame.size() && std::equal(frame.begin(), frame.end(), sent.begin() + static_cast<std::ptrdiff_t>(at));
        };
        if (is(identify)) {
            at += identify.size();
        } else if (is(identity)) {
            at += identity.size();
        } else {
            ADD_FAILURE() << "the bench adapter was sent something else at byte " << at;
            break;
        }
    }
    EXPECT_EQ(QDir(bench.State() + QStringLiteral("/orvane-updater")).entryList({"*.log"}).size(), 2);
    failing.Stop();
    Expect_Hmi_Programmed(good, "the good unit");
    EXPECT_EQ(Requests(otherMaker), 0);
    EXPECT_EQ(Requests(notAllowed), 0);
}

// An adapter pulled out mid-run: the run fails, the unit is removed, and
// nothing waits for ever. Two Ctrl-C within 3 s during a run stop it: the
// station ends 7.
TEST(Station, AnAdapterPulledMidRunFailsAndASecondInterruptStopsTheRuns)
{
    const struct {
        const char* what;
        bool pull;  // else: two interrupts
        int code;
        const char* reason;
    } cases[] = {
        {"pulled", true, 3, ""},
        {"two interrupts", false, 7, "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Station_Bench bench;
        auto unit = std::make_unique<Sim>(bench.State(), kHmi_Only);
        bench.Tree().Add_Adapter(0, "FTDI", unit->Line().toStdString(), "FTSN0");
        bool acted = false;
        const auto r = bench.Run({"--station", "--cli", "--json"}, [&](Station_Bench::Result& res, station::TStation& st) {
            const QJsonObject& e = res.events.back();
            // The HMI's programming under way.
            if (!acted && e.value(QStringLiteral("event")).toString() == QStringLiteral("progress") &&
                e.value(QStringLiteral("percent")).toInt() >= 5) {
                acted = true;
                if (c.pull) {
                    bench.Tree().Remove_Adapter(0);
                    unit->Stop();
                } else {
                    st.Interrupt();
                    st.Interrupt();
                }
            }
            if (c.pull && Is(e, "removed")) st.Interrupt();
        });
        EXPECT_TRUE(acted);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        const auto failed = Unit_Events(r.events, QStringLiteral("failed"));
        ASSERT_EQ(failed.size(), 1u);
        if (*c.reason) {
            EXPECT_EQ(failed[0].value(QStringLiteral("reason")).toString(), QLatin1String(c.reason));
        }
        if (c.pull) {
            EXPECT_EQ(Unit_Events(r.events, QStringLiteral("removed")).size(), 1u);
        }
        records::TJournal journal;
        const auto rows = journal.Rows();
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_NE(rows->front().exit_code, 0);
    }
}

// A unit left in its bootloader by a failed run answers only there: it is
// taken, and its run programs it whole.
TEST(Station, AUnitInItsBootloaderIsTakenAndProgrammedWhole)
{
    Station_Bench bench;
    Sim unit(bench.State(), {"--bootloader"});
    bench.Tree().Add_Adapter(0, "FTDI", unit.Line().toStdString(), "FTSN0");
    const auto r = bench.Run({"--station", "--cli", "--json"}, [](Station_Bench::Result& res, station::TStation& st) {
        if (Is(res.events.back(), "passed") || Is(res.events.back(), "failed")) st.Interrupt();
    });
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(Unit_Events(r.events, QStringLiteral("passed")).size(), 1u);
    const QJsonObject report = unit.Stop();
    for (const QJsonValue& p : report.value(QStringLiteral("processors")).toArray())
        EXPECT_EQ(p.toObject().value(QStringLiteral("flashMatchesImage")), QJsonValue(true));
}

// A package the station cannot use ends it at its start, before any adapter
// is opened.
TEST(Station, APackageItCannotUseEndsItBeforeAnyAdapterIsOpened)
{
    const struct {
        const char* name;
        std::function<void(testpkg::Test_Package&)> damage;
        int code;
        const char* message;
    } cases[] = {
        {"package lacks an image", [](testpkg::Test_Package& p) { p.Put_Word("KX_NUM_1", 6063); }, 1, "Unknown Product!"},
        {"package damaged", [](testpkg::Test_Package& p) { p.Remove("MB_FW_SLAVE"); }, 2, "Resource MB_FW_SLAVE not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station_Bench bench;
        Sim unit(bench.State(), kHmi_Only);
        bench.Tree().Add_Adapter(0, "FTDI", unit.Line().toStdString(), "FTSN0");
        testpkg::Test_Package pkg;
        c.damage(pkg);
        const QString shipped = firmware::Default_Package_Root();
        firmware::Set_Default_Package_Root(pkg.Root());
        const auto r = bench.Run({"--station", "--cli", "--json"}, [](Station_Bench::Result&, station::TStation&) {});
        firmware::Set_Default_Package_Root(shipped);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
        EXPECT_EQ(Requests(unit), 0);
    }
}

// The window: a label scanned into a tile's field goes with the next unit
// taken there, into the journal; closing the window while a unit is being
// programmed asks first, then lets the run finish.
TEST(Station, TheWindowLabelsTheNextUnitAndAsksBeforeClosingDuringARun)
{
    Station_Bench bench;
    Sim unit(bench.State(), kHmi_Only);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // At first nothing answers behind the adapter.
    bench.Tree().Add_Adapter(0, "FTDI", ::ttyname(slave), "FTSN0");
    testsupport::Message_Watcher boxes;
    boxes.answer = QMessageBox::Yes;
    // Once the tile is up: the label scanned, then the unit behind the
    // adapter.
    QTimer scan;
    QObject::connect(&scan, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = dynamic_cast<station::TStation_Window*>(w);
            station::TStation_Tile* tile = window != nullptr ? window->Tile(QStringLiteral("COM1")) : nullptr;
            if (tile == nullptr) continue;
            scan.stop();
            tile->Label_Field()->setText(QStringLiteral("BAY-7"));
            emit tile->Label_Field()->returnPressed();
            const auto node = bench.Tree().Root() / "dev/ttyUSB0";
            std::filesystem::remove(node);
            std::filesystem::create_symlink(unit.Line().toStdString(), node);
        }
    });
    scan.start(100);
    bool closed = false;
    const auto r = bench.Run({"--station"}, [&](Station_Bench::Result& res, station::TStation&) {
        const QJsonObject& e = res.events.back();
        if (Is(e, "taken") && !closed) {
            closed = true;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (dynamic_cast<station::TStation_Window*>(w) != nullptr) QTimer::singleShot(0, w, [w] { w->close(); });
            }
        }
    });
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    ::close(master);
    ::close(slave);
    EXPECT_EQ(Unit_Events(r.events, QStringLiteral("passed")).size(), 1u);
    ASSERT_EQ(boxes.shown.size(), 1);
    EXPECT_TRUE(boxes.shown.front().contains(QStringLiteral("Units are being upgraded"))) << boxes.shown.front().toStdString();
    records::TJournal journal;
    const auto rows = journal.Rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().unit_label, QStringLiteral("BAY-7"));
    Expect_Hmi_Programmed(unit, "the window's unit");
}

// The station killed (a power strip, kill -9) during a run: the run goes on
// in its own process group, ends, and writes its row.
TEST(Station, KilledDuringARunTheRunStillWritesItsRow)
{
    Station_Bench bench;
    Sim unit(bench.State(), kHmi_Only);
    bench.Tree().Add_Adapter(0, "FTDI", unit.Line().toStdString(), "FTSN0");
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    station.setProcessEnvironment(env);  // the bench's state folder and device root
    station.start(QStringLiteral(ORVANE_UPDATER_PATH), {"--station", "--cli", "--json"});
    ASSERT_TRUE(station.waitForStarted());
    QString out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains(QStringLiteral("\"state\":\"taken\"")) && clock.elapsed() < 60000) {
        station.waitForReadyRead(1000);
        out += QString::fromUtf8(station.readAllStandardOutput());
    }
    ASSERT_TRUE(out.contains(QStringLiteral("\"state\":\"taken\""))) << out.toStdString();
    station.kill();
    ASSERT_TRUE(station.waitForFinished(10000));

    std::optional<std::vector<records::Journal_Row>> rows;
    while (clock.elapsed() < kBound_Ms) {
        rows = records::TJournal().Rows();
        if (rows && !rows->empty()) break;
        QTest::qWait(500);
    }
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().exit_code, 0);
    EXPECT_EQ(rows->front().outcome, QStringLiteral("upgraded"));
    Expect_Hmi_Programmed(unit, "killed station's unit");
}

}  // namespace
