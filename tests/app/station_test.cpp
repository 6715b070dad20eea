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
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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
    // the station (TStation::Interrupt) when the test has seen enough;
    // `settings` may change the station's intervals further.
    struct Result {
        int code = -1;
        std::vector<QJsonObject> events;
        std::map<QString, std::vector<station::Tile_State::Phase>> phases;  // each tile's, by port, as shown
        QString out;
        QString err;
    };
    Result Run(QStringList args, const std::function<void(Result&, station::TStation&)>& step,
               const std::function<void(station::Settings&)>& settings = {})
    {
        args.prepend(QStringLiteral("orvane-updater"));
        testsupport::Captured out, err;
        const cli::Streams io{out.File(), err.File()};
        const cli::Entry_Plan plan = cli::Prepare_Entry(args, io);
        Result r;
        EXPECT_FALSE(plan.exitCode);
        if (plan.exitCode) return r;
        cli::Entry_Hooks hooks;
        hooks.station = [&settings](station::Settings& s) {
            s.program = QStringLiteral(ORVANE_UPDATER_PATH);
            s.rescanMs = 1000;
            s.probeMs = 300;
            if (settings) settings(s);
        };
        QTimer bound;
        hooks.stationReady = [&](station::TStation& st) {
            QObject::connect(&st, &station::TStation::Event, &st, [&r, &st, &step](const QJsonObject& e) {
                r.events.push_back(e);
                step(r, st);
            });
            QObject::connect(&st, &station::TStation::Tile_Changed, &st, [&r](const station::Tile_State& t) {
                auto& seen = r.phases[t.adapter.port];
                if (seen.empty() || seen.back() != t.phase) seen.push_back(t.phase);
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
        r.out = out.Text();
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

// The unit's HMI holds the package, and the unit saw no breach of the
// protocol (a probe into a run would be one; with wire-time emulation, a
// request closer than 1.75 ms behind a reply too).
void Expect_Hmi_Programmed(Sim& unit, const char* which)
{
    const QJsonObject report = unit.Stop();
    const QJsonArray processors = report.value(QStringLiteral("processors")).toArray();
    ASSERT_EQ(processors.size(), 3) << which;
    EXPECT_EQ(processors[2].toObject().value(QStringLiteral("flashMatchesImage")), QJsonValue(true)) << which;
    EXPECT_EQ(report.value(QStringLiteral("violations")).toArray(), QJsonArray()) << which;
}

bool Is(const QJsonObject& e, const char* state)
{
    return e.value(QStringLiteral("event")).toString() == QStringLiteral("unit") &&
           e.value(QStringLiteral("state")).toString() == QLatin1String(state);
}

bool Is(const QJsonObject& e, const char* state, const QString& port)
{
    return Is(e, state) && e.value(QStringLiteral("port")).toString() == port;
}

// The states of the unit events of one port, in order.
QStringList States_Of(const std::vector<QJsonObject>& events, const QString& port)
{
    QStringList out;
    for (const QJsonObject& e : Unit_Events(events))
        if (e.value(QStringLiteral("port")).toString() == port) out << e.value(QStringLiteral("state")).toString();
    return out;
}

QString Port_Of(int n)
{
    return QStringLiteral("COM%1").arg(n + 1);
}

// A line behind an adapter where nothing answers: the unit unplugged from the
// bench cable while the adapter stays.
class Silent_Line {
public:
    Silent_Line()
    {
        EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Silent_Line()
    {
        ::close(master_);
        ::close(slave_);
    }
    Silent_Line(const Silent_Line&) = delete;
    Silent_Line& operator=(const Silent_Line&) = delete;
    std::string Path() const { return ::ttyname(slave_); }
    // Everything sent to the line so far.
    std::vector<std::uint8_t> Sent() const
    {
        std::vector<std::uint8_t> sent(65536);
        const ssize_t n = ::read(master_, sent.data(), sent.size());
        sent.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return sent;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

// Connects what is behind adapter ttyUSB<n> to `line` in one step (a new link
// renamed over the old), as a unit is plugged into the bench cable: the
// adapter stays.
void Connect(sim::Adapter_Tree& tree, int n, const std::string& line)
{
    const auto node = tree.Root() / "dev" / ("ttyUSB" + std::to_string(n));
    const auto next = tree.Root() / ("ttyUSB" + std::to_string(n) + ".next");
    std::filesystem::create_symlink(line, next);
    std::filesystem::rename(next, node);
}

// The runs this process's station started: children whose command line
// names a port.
std::vector<pid_t> Station_Runs()
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid()) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find(std::string("\0--port\0", 8)) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Three adapters plugged one after another while the first run goes on:
// three passes and three rows, each unit's HMI holding the package's image;
// left plugged after their pass, none is taken again over ten probes and more.
// The station looks at the adapters only when its device watch says so (no
// periodic look): the second and third are found through the watch alone.
// An empty adapter beside them is unplugged while it is being probed.
TEST(Station, UnitsPluggedOneAfterAnotherEachPassOnceAndAreJournalled)
{
    Station_Bench bench;
    std::vector<std::unique_ptr<Sim>> units;
    for (int i = 0; i < 3; ++i) units.push_back(std::make_unique<Sim>(bench.State(), kHmi_Only));
    Silent_Line empty;
    bench.Tree().Add_Adapter(0, "FTDI", units[0]->Line().toStdString(), "FTSN0");
    bench.Tree().Add_Adapter(5, "FTDI", empty.Path(), "FTSN5");
    int taken = 0;
    int ended = 0;
    const auto r = bench.Run({"--station", "--cli", "--json"}, [&](Station_Bench::Result& res, station::TStation& st) {
        const QJsonObject& e = res.events.back();
        if (Is(e, "taken") && taken == 0) bench.Tree().Remove_Adapter(5);
        if (Is(e, "taken") && ++taken < 3)
            bench.Tree().Add_Adapter(taken, "FTDI", units[static_cast<std::size_t>(taken)]->Line().toStdString(),
                                     "FTSN" + std::to_string(taken));
        if ((Is(e, "passed") || Is(e, "failed")) && ++ended == 3) {
            // Four seconds: more than ten probes of each, the units plugged.
            QTimer::singleShot(4000, &st, [&st] { st.Interrupt(); });
        }
    }, [](station::Settings& s) { s.rescanMs = 0; });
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
// again while it stays plugged, and a unit beside it (on an emulated wire)
// goes on to pass, left plugged and probed without a breach of the frame
// gap; an adapter on the bench with no unit gets
// only the probe's two questions and no run; an adapter of another maker,
// and one outside --station-ports, are never opened.
TEST(Station, AFailureIsNamedAndOnlyAllowedAdaptersAreEverOpened)
{
    Station_Bench bench;
    Sim failing(bench.State(), kHmi_Only + QStringList{"--corrupt-hmi"});
    // On an emulated wire: the probes of the unit after its pass (two reads
    // back to back) keep the frame gap.
    Sim good(bench.State(), kHmi_Only + QStringList{"--emulate-wire"});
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
// nothing waits for ever.
TEST(Station, AnAdapterPulledMidRunFailsAndIsRemoved)
{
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
            bench.Tree().Remove_Adapter(0);
            unit->Stop();
        }
        if (Is(e, "removed")) st.Interrupt();
    });
    EXPECT_TRUE(acted);
    EXPECT_EQ(r.code, 3) << r.err.toStdString();
    EXPECT_EQ(States_Of(r.events, QStringLiteral("COM1")), (QStringList{"taken", "failed", "removed"}));
    records::TJournal journal;
    const auto rows = journal.Rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_NE(rows->front().exit_code, 0);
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

// The station window of a run in this process.
station::TStation_Window* Window()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<station::TStation_Window*>(w)) return window;
    return nullptr;
}

station::TStation_Tile* Tile_Of(const QString& port)
{
    station::TStation_Window* window = Window();
    return window != nullptr ? window->Tile(port) : nullptr;
}

// A barcode scanner typing into a tile's field, Enter at the end.
void Scan(const QString& port, const QString& label)
{
    station::TStation_Tile* tile = Tile_Of(port);
    ASSERT_NE(tile, nullptr) << port.toStdString();
    tile->Label_Field()->setText(label);
    emit tile->Label_Field()->returnPressed();
}

// A label scanned into a tile's field goes to the unit on the tile: scanned
// after its adapter is plugged and before the unit is taken, to the unit's
// run; scanned while the run goes on, or after the pass with the unit still
// plugged, to that unit's row. The unit swapped in after a labelled one
// carries no label, and the tile shows the label its unit carries. Closing
// the window while a unit is being programmed asks first, then lets the run
// finish.
TEST(Station, ALabelGoesToTheUnitOnItsTileAndTheWindowAsksBeforeClosingDuringARun)
{
    Station_Bench bench;
    Silent_Line cable;  // nothing behind the first adapter at first
    Sim before(bench.State(), kHmi_Only);
    Sim during(bench.State(), kHmi_Only);
    Sim after(bench.State(), kHmi_Only);
    Sim next(bench.State(), kHmi_Only);
    bench.Tree().Add_Adapter(0, "FTDI", cable.Path(), "FTSN0");
    bench.Tree().Add_Adapter(1, "FTDI", during.Line().toStdString(), "FTSN1");
    bench.Tree().Add_Adapter(2, "FTDI", after.Line().toStdString(), "FTSN2");
    testsupport::Message_Watcher boxes;
    boxes.answer = QMessageBox::Yes;
    // Once the first tile is up: its label scanned, then its unit plugged.
    QTimer plug;
    QObject::connect(&plug, &QTimer::timeout, [&] {
        if (Tile_Of(QStringLiteral("COM1")) == nullptr) return;
        plug.stop();
        Scan(QStringLiteral("COM1"), QStringLiteral("LBL-BEFORE"));
        Connect(bench.Tree(), 0, before.Line().toStdString());
    });
    plug.start(100);
    std::map<QString, QString> shown;  // what each unit's tile showed at its end, by its run
    int takenOnCom2 = 0;
    const auto r = bench.Run({"--station"}, [&](Station_Bench::Result& res, station::TStation&) {
        const QJsonObject& e = res.events.back();
        const QString run = e.value(QStringLiteral("run")).toString();
        if (Is(e, "passed") || Is(e, "failed")) {
            if (station::TStation_Tile* tile = Tile_Of(e.value(QStringLiteral("port")).toString()))
                shown[run] = tile->Label_Shown();
        }
        if (Is(e, "taken", QStringLiteral("COM2")) && ++takenOnCom2 == 1) Scan(QStringLiteral("COM2"), QStringLiteral("LBL-DURING"));
        if (Is(e, "passed", QStringLiteral("COM3"))) Scan(QStringLiteral("COM3"), QStringLiteral("LBL-AFTER"));
        // The labelled unit swapped for the next.
        if (Is(e, "passed", QStringLiteral("COM2")) && takenOnCom2 == 1) Connect(bench.Tree(), 1, next.Line().toStdString());
        if (Is(e, "taken", QStringLiteral("COM2")) && takenOnCom2 == 2) QTimer::singleShot(0, Window(), [] { Window()->close(); });
    });
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(Unit_Events(r.events, QStringLiteral("passed")).size(), 4u);
    ASSERT_EQ(boxes.shown.size(), 1);
    EXPECT_TRUE(boxes.shown.front().contains(QStringLiteral("Units are being upgraded"))) << boxes.shown.front().toStdString();

    // Each unit's label as the journal exports it, and as its tile showed it.
    std::map<QString, QString> label;  // by run
    records::TJournal journal;
    const auto rows = journal.Rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 4u);
    for (const records::Journal_Row& row : *rows) label[row.attempt_id] = row.unit_label;
    const struct {
        const char* port;
        int nth;  // the unit's place on its tile
        const char* label;
    } expected[] = {
        {"COM1", 0, "LBL-BEFORE"},
        {"COM2", 0, "LBL-DURING"},
        {"COM2", 1, ""},
        {"COM3", 0, "LBL-AFTER"},
    };
    for (const auto& x : expected) {
        SCOPED_TRACE(std::string(x.port) + " #" + std::to_string(x.nth));
        std::vector<QString> runs;
        for (const QJsonObject& e : Unit_Events(r.events, QStringLiteral("passed")))
            if (e.value(QStringLiteral("port")).toString() == QLatin1String(x.port)) runs.push_back(e.value(QStringLiteral("run")).toString());
        ASSERT_GT(runs.size(), static_cast<std::size_t>(x.nth));
        const QString run = runs[static_cast<std::size_t>(x.nth)];
        EXPECT_EQ(label[run], QLatin1String(x.label));
        // Shown as the run ended; the one scanned after the pass, not yet.
        if (std::string_view(x.label) != "LBL-AFTER") {
            EXPECT_EQ(shown[run], *x.label ? QStringLiteral("Label: ") + QLatin1String(x.label) : QString());
        }
    }
    Expect_Hmi_Programmed(before, "the unit labelled before it was taken");
    Expect_Hmi_Programmed(next, "the unit after the labelled one");
}

// A unit swapped for another behind an adapter that stays (the bench cable
// moved from one unit to the next) is taken and upgraded however fast the
// swap, and its tile leaves the first unit's PASS as soon as that unit is
// gone: swapped at once or within a second, the new unit's versions tell it
// from the finished one; swapped slowly, the silence does, for a unit
// already up to date too. A failed unit unplugged and plugged back is taken
// again; so is the next unit behind an adapter whose line went in the middle
// of a run (the run fails at its marked line). A passed unit that stays
// plugged and misses one probe (a loaded PC answers late) is neither gone nor
// taken twice: the silence is shorter than two probes, longer than the time
// between two. Each case on an adapter of its own, all in one station.
TEST(Station, AUnitSwappedBehindItsAdapterIsTakenHoweverFast)
{
    using Phase = station::Tile_State::Phase;
    constexpr int kUntil_Removed = -1;
    const struct Case {
        const char* what;
        QStringList first;
        QStringList second;  // empty: the first plugged back
        int outMs;           // the cable unplugged this long; or until the unit is removed
        const char* ended;
        Phase phase;
        const char* nextEnded = nullptr;  // how the second unit's run ends; nullptr: as the first
        Phase nextPhase = Phase::Passed;
        const char* reason = "";  // the first unit's failure, when given
        bool again = true;  // the unit on the adapter after the gap is taken
    } cases[] = {
        {"swapped at once", kHmi_Only, kHmi_Only, 0, "passed", Phase::Passed},
        {"swapped within a second", kHmi_Only, kHmi_Only, 800, "passed", Phase::Passed},
        {"swapped slowly", kHmi_Only, kHmi_Only, kUntil_Removed, "passed", Phase::Passed},
        {"an up-to-date unit after the silence", kHmi_Only, kHmi_Only + QStringList{"--hmi", "6030:112:112"},
         kUntil_Removed, "passed", Phase::Passed},
        {"a failed unit re-seated", kHmi_Only + QStringList{"--corrupt-hmi"}, {}, kUntil_Removed, "failed", Phase::Failed},
        // The unit's end of the line closes a thousand requests in: in the
        // middle of the HMI's stream, whatever the probes before took.
        {"the next unit after a line that went mid-run", kHmi_Only + QStringList{"--unplug-after", "1000"}, kHmi_Only,
         kUntil_Removed, "failed", Phase::Failed, "passed", Phase::Passed,
         "Sending New Firmware for HMI......Error Detected"},
        {"a passed unit silent for one probe", kHmi_Only, {}, 350, "passed", Phase::Passed, nullptr, Phase::Passed, "",
         false},
    };
    constexpr int kCases = static_cast<int>(std::size(cases));
    Station_Bench bench;
    std::vector<std::unique_ptr<Sim>> first;
    std::vector<std::unique_ptr<Sim>> second;
    std::vector<std::unique_ptr<Silent_Line>> cable;
    for (int n = 0; n < kCases; ++n) {
        const Case& c = cases[n];
        first.push_back(std::make_unique<Sim>(bench.State(), c.first));
        second.push_back(c.second.isEmpty() ? nullptr : std::make_unique<Sim>(bench.State(), c.second));
        cable.push_back(std::make_unique<Silent_Line>());
        bench.Tree().Add_Adapter(n, "FTDI", first.back()->Line().toStdString(), "FTSN" + std::to_string(n));
    }
    const auto plug_second = [&](int n) {
        const Sim& unit = second[static_cast<std::size_t>(n)] ? *second[static_cast<std::size_t>(n)] : *first[static_cast<std::size_t>(n)];
        Connect(bench.Tree(), n, unit.Line().toStdString());
    };
    std::vector<int> ends(kCases, 0);
    int done = 0;
    const auto r = bench.Run({"--station", "--cli", "--json"}, [&](Station_Bench::Result& res, station::TStation& st) {
        const QJsonObject& e = res.events.back();
        for (int n = 0; n < kCases; ++n) {
            const Case& c = cases[n];
            const QString port = Port_Of(n);
            if (Is(e, "removed", port) && c.outMs == kUntil_Removed && ends[static_cast<std::size_t>(n)] == 1) plug_second(n);
            const char* ended = ends[static_cast<std::size_t>(n)] == 0 || !c.nextEnded ? c.ended : c.nextEnded;
            if (!Is(e, ended, port)) continue;
            if (++ends[static_cast<std::size_t>(n)] == 2) {
                // Over ten probes of each unit left plugged before the end.
                if (++done == kCases) QTimer::singleShot(3000, &st, [&st] { st.Interrupt(); });
                continue;
            }
            if (c.outMs == 0) {
                plug_second(n);
                continue;
            }
            Connect(bench.Tree(), n, cable[static_cast<std::size_t>(n)]->Path());
            if (c.outMs > 0) QTimer::singleShot(c.outMs, &st, [&plug_second, n] { plug_second(n); });
            if (!c.again) {
                // Several probes of the unit back on its line, then its end.
                QTimer::singleShot(c.outMs + 2000, &st, [&done, s = &st, total = kCases] {
                    if (++done == total) QTimer::singleShot(3000, s, [s] { s->Interrupt(); });
                });
            }
        }
    });
    EXPECT_EQ(r.code, 3) << r.err.toStdString();
    for (int n = 0; n < kCases; ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const QString port = Port_Of(n);
        if (!c.again) {
            EXPECT_EQ(States_Of(r.events, port), (QStringList{"taken", c.ended}));
            EXPECT_EQ(r.phases.at(port), (std::vector<Phase>{Phase::Waiting, Phase::Running, c.phase}));
            continue;
        }
        const char* nextEnded = c.nextEnded ? c.nextEnded : c.ended;
        const Phase nextPhase = c.nextEnded ? c.nextPhase : c.phase;
        EXPECT_EQ(States_Of(r.events, port), (QStringList{"taken", c.ended, "removed", "taken", nextEnded}));
        // The tile left the first unit's result when that unit went.
        EXPECT_EQ(r.phases.at(port), (std::vector<Phase>{Phase::Waiting, Phase::Running, c.phase, Phase::Waiting,
                                                        Phase::Running, nextPhase}));
        if (*c.reason) {
            const auto failed = Unit_Events(r.events, QStringLiteral("failed"));
            const auto firstEnd = std::find_if(failed.begin(), failed.end(), [&port](const QJsonObject& e) {
                return e.value(QStringLiteral("port")).toString() == port;
            });
            EXPECT_NE(firstEnd, failed.end());
            if (firstEnd != failed.end()) {
                EXPECT_EQ(firstEnd->value(QStringLiteral("reason")).toString(), QLatin1String(c.reason));
            }
        }
    }
    Expect_Hmi_Programmed(*second[0], "swapped at once");
    Expect_Hmi_Programmed(*second[1], "swapped within a second");
    Expect_Hmi_Programmed(*second[2], "swapped slowly");
    Expect_Hmi_Programmed(*second[5], "the next unit after a line that went");
}

// The station as a program of its own, its standard output read as events.
class Station_Process {
public:
    Station_Process()
    {
        process_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());  // the bench's folders
        process_.start(QStringLiteral(ORVANE_UPDATER_PATH), {"--station", "--cli", "--json"});
        EXPECT_TRUE(process_.waitForStarted());
    }
    ~Station_Process()
    {
        // A test that failed half way: its runs are stopped, then it.
        if (process_.state() == QProcess::NotRunning) return;
        Signal(SIGINT);
        QTest::qWait(500);
        Signal(SIGINT);
        if (!process_.waitForFinished(120000)) process_.kill();
        process_.waitForFinished(10000);
    }
    Station_Process(const Station_Process&) = delete;
    Station_Process& operator=(const Station_Process&) = delete;

    void Signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
    // Reads events until one that `want` accepts; false when the station
    // ends or `ms` pass first.
    bool Wait_For(const std::function<bool(const QJsonObject&)>& want, int ms = kBound_Ms)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (process_.canReadLine()) {
                events.push_back(QJsonDocument::fromJson(process_.readLine()).object());
                if (want(events.back())) return true;
            }
            if (process_.state() == QProcess::NotRunning || clock.elapsed() >= ms) return false;
            process_.waitForReadyRead(static_cast<int>(std::min<qint64>(1000, ms - clock.elapsed())));
        }
    }
    // Its exit code once it has ended by itself (-1: it did not).
    int End()
    {
        Wait_For([](const QJsonObject&) { return false; });
        return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    std::vector<QJsonObject> events;

private:
    QProcess process_;
};

// The station stopped by real signals, mid-upgrade: two SIGINTs within 3 s
// stop the run (7); one SIGTERM, or a hang-up, takes no new unit and lets
// the run go on to its pass (0). A unit plugged after the signal is never
// taken.
TEST(Station, SignalsStopTakingOrStopTheRuns)
{
    const struct {
        const char* what;
        std::vector<int> sent;  // the signals, in order
        int code;
        const char* ended;
    } cases[] = {
        {"two SIGINTs", {SIGINT, SIGINT}, 7, "failed"},
        {"SIGTERM", {SIGTERM}, 0, "passed"},
        {"SIGHUP", {SIGHUP}, 0, "passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Station_Bench bench;
        Sim unit(bench.State(), kHmi_Only);
        Sim late(bench.State(), kHmi_Only);
        bench.Tree().Add_Adapter(0, "FTDI", unit.Line().toStdString(), "FTSN0");
        Station_Process station;
        // The HMI's programming under way.
        ASSERT_TRUE(station.Wait_For([](const QJsonObject& e) {
            return e.value(QStringLiteral("event")).toString() == QStringLiteral("progress") &&
                   e.value(QStringLiteral("percent")).toInt() >= 5;
        }));
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            // Apart enough that the station counts two, well within 3 s.
            if (i > 0) QTest::qWait(500);
            station.Signal(c.sent[i]);
        }
        bench.Tree().Add_Adapter(1, "FTDI", late.Line().toStdString(), "FTSN1");
        EXPECT_EQ(station.End(), c.code);
        EXPECT_EQ(States_Of(station.events, QStringLiteral("COM1")), (QStringList{"taken", c.ended}));
        EXPECT_EQ(States_Of(station.events, QStringLiteral("COM2")), QStringList{});
        ASSERT_FALSE(station.events.empty());
        EXPECT_EQ(station.events.back().value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
        EXPECT_EQ(station.events.back().value(QStringLiteral("exit_code")), QJsonValue(c.code));
        EXPECT_EQ(Requests(late), 0);
    }
}

// A run killed (kill -KILL) mid-upgrade leaves the station its row at once:
// "interrupted", with the run's identifier, port, adapter serial, versions
// before and label, and its mark gone; a row that cannot be written is
// counted as not journalled.
TEST(Station, AKilledRunGetsItsRowAtOnce)
{
    const struct {
        const char* what;
        bool writable;
        int notJournalled;
    } cases[] = {
        {"journal writable", true, 0},
        {"journal cannot be written", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Station_Bench bench;
        // A folder where the journal's file should be: it cannot be opened.
        if (!c.writable) {
            ASSERT_TRUE(QDir().mkpath(bench.State() + QStringLiteral("/orvane-updater/journal.sqlite")));
        }
        Sim unit(bench.State(), kHmi_Only);
        bench.Tree().Add_Adapter(0, "FTDI", unit.Line().toStdString(), "FTSN0");
        bool killed = false;
        const auto r = bench.Run({"--station", "--cli", "--json"}, [&](Station_Bench::Result& res, station::TStation& st) {
            const QJsonObject& e = res.events.back();
            if (Is(e, "taken")) QTimer::singleShot(0, &st, [&st] { st.Set_Label(QStringLiteral("ttyUSB0"), QStringLiteral("LBL-K")); });
            if (!killed && e.value(QStringLiteral("event")).toString() == QStringLiteral("progress") &&
                e.value(QStringLiteral("percent")).toInt() >= 5) {
                const auto runs = Station_Runs();
                ASSERT_EQ(runs.size(), 1u);
                killed = ::kill(runs.front(), SIGKILL) == 0;
            }
            if (Is(e, "failed")) st.Interrupt();
        });
        EXPECT_TRUE(killed);
        EXPECT_EQ(r.code, 3) << r.err.toStdString();
        const auto failed = Unit_Events(r.events, QStringLiteral("failed"));
        ASSERT_EQ(failed.size(), 1u);
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.back().value(QStringLiteral("not_journalled")), QJsonValue(c.notJournalled));
        if (!c.writable) continue;
        records::TJournal journal;
        const auto rows = journal.Rows();
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        const records::Journal_Row& row = rows->front();
        EXPECT_EQ(row.outcome, QStringLiteral("interrupted"));
        EXPECT_EQ(row.attempt_id, failed[0].value(QStringLiteral("run")).toString());
        EXPECT_FALSE(row.attempt_id.isEmpty());
        EXPECT_EQ(row.port, QStringLiteral("COM1"));
        EXPECT_EQ(row.adapter_serial, QStringLiteral("FTSN0"));
        EXPECT_EQ(row.unit_label, QStringLiteral("LBL-K"));
        EXPECT_EQ(row.processors[0].before, QStringLiteral("v2.30"));
        EXPECT_EQ(row.processors[2].before, QStringLiteral("v1.10"));
        EXPECT_EQ(row.processors[2].decision, QStringLiteral("upgrade"));
        EXPECT_FALSE(row.exit_code.has_value());
        // The run's mark went with the row: a later station finds none.
        EXPECT_EQ(journal.Close_Interrupted(), 0);
    }
}

// A USB serial number is what the device says it is: in the window it is
// plain text, never markup; in text output its control characters are
// escaped, so none reaches the terminal.
TEST(Station, AnAdaptersSerialNumberIsShownAsPlainText)
{
    const std::string rogue = "FT<b>9</b>\x1b[2J";
    {
        SCOPED_TRACE("window");
        Station_Bench bench;
        Silent_Line cable;
        bench.Tree().Add_Adapter(0, "FTDI", cable.Path(), rogue);
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            station::TStation_Tile* tile = Tile_Of(QStringLiteral("COM1"));
            if (tile == nullptr) return;
            look.stop();
            bool shown = false;
            for (QLabel* l : tile->findChildren<QLabel*>()) {
                if (!l->text().contains(QStringLiteral("FT<b>9</b>"))) continue;
                shown = true;
                EXPECT_EQ(l->textFormat(), Qt::PlainText);
            }
            EXPECT_TRUE(shown);
            Window()->close();
        });
        look.start(100);
        const auto r = bench.Run({"--station"}, [](Station_Bench::Result&, station::TStation&) {});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
    }
    {
        SCOPED_TRACE("text output");
        Station_Bench bench;
        Sim unit(bench.State(), kHmi_Only);
        bench.Tree().Add_Adapter(0, "FTDI", unit.Line().toStdString(), rogue);
        const auto r = bench.Run({"--station", "--cli"}, [](Station_Bench::Result& res, station::TStation& st) {
            if (Is(res.events.back(), "taken")) {
                st.Interrupt();
                st.Interrupt();
            }
        });
        EXPECT_EQ(r.code, 7) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("unit COM1 (FT<b>9</b>\\x1b[2J): taken"))) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains(QChar(0x1b)));
    }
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
