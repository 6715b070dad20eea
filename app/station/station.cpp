#include "app/station/station.h"

#include "app/cli/command_line.h"
#include "app/cli/run_outcome.h"
#include "app/records/run_log.h"
#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "firmware/package.h"
#include "link/modbus_rtu.h"
#include "platform/device_registry.h"
#include "platform/device_watch.h"
#include "platform/process.h"
#include "platform/serial_port.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <array>
#include <cmath>

namespace station {
namespace {

const QString kBy_Path = QStringLiteral("/dev/serial/by-path/");
// A new node's permissions are tried again this often while udev sets them.
constexpr int kPermission_Retry_Ms = 500;
// The two interrupts a run needs to stop mid-upgrade, apart enough that the
// run sees two.
constexpr int kRelay_Gap_Ms = 200;
// The identification read's reply time-out, in the serial component's ticks,
// as discovery waits.
constexpr std::uint16_t kProbe_Timeout_Ticks = 15;
constexpr std::uint8_t kRead = 3;
// The secondaries' version registers of CPU-1's slave, as the version
// overview reads them: HMI model and version, CPU-2 model and version.
constexpr std::uint16_t kOther_Versions_Register = 8;
constexpr std::uint16_t kOther_Versions_Count = 4;
constexpr std::uint32_t kProbe_Read_Interval_Ms = 2;

// A processor's model and version as a run's events give them.
QString Processor_Text(std::uint16_t model, std::uint16_t version)
{
    if (model == 0 || version == 0) return {};
    return QStringLiteral("%1 %2").arg(model).arg(cli::Plain_Version(version));
}

bool Matches(const QString& pattern, const QString& text)
{
    return QRegularExpression(QRegularExpression::wildcardToRegularExpression(
                                  pattern, QRegularExpression::DefaultWildcardConversion))
        .match(text)
        .hasMatch();
}

QStringList By_Path_Links(const QString& node)
{
    QStringList links;
#ifndef _WIN32
    const QString folder = QString::fromStdString(platform::Device_Root()) + QStringLiteral("/dev/serial/by-path");
    const QString target = QFileInfo(node).canonicalFilePath();
    for (const QFileInfo& link : QDir(folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (!target.isEmpty() && link.canonicalFilePath() == target) links << kBy_Path + link.fileName();
    }
#else
    (void)node;
#endif
    return links;
}

}  // namespace

bool Allowed(const Adapter& adapter, const QStringList& patterns)
{
    if (patterns.isEmpty()) return true;
    for (const QString& p : patterns) {
        if (p.startsWith(kBy_Path)) {
            for (const QString& link : adapter.byPath)
                if (Matches(p, link)) return true;
        } else if (!adapter.serial.isEmpty() && Matches(p, adapter.serial)) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<Adapter>> Allowed_Adapters(const QStringList& patterns)
{
    const auto listed = cli::Ftdi_Adapters();
    if (!listed) return std::nullopt;
    std::vector<Adapter> out;
    for (const cli::Listed_Adapter& l : *listed) {
        Adapter a;
        a.identifier = QString::fromStdString(l.identifier);
        a.port = QString::fromStdString(l.port);
        // A port name that is no COM name (an odd registry entry) names no
        // port the station could open as itself: it is left alone.
        if (platform::PortNumberOf(l.port) == 0) continue;
#ifdef _WIN32
        a.path = a.port;
#else
        a.path = QString::fromStdString(platform::Com_Device_Path(l.port));
#endif
        a.serial = QString::fromStdString(platform::Device_Serial_Number(l.identifier).value_or(std::string()));
        a.byPath = By_Path_Links(a.path);
        if (Allowed(a, patterns)) out.push_back(std::move(a));
    }
    return out;
}

std::optional<Identification> Package_Identification()
{
    try {
        const firmware::Package pkg;
        return Identification{static_cast<std::uint8_t>(firmware::Load_Resource_Word(pkg, QStringLiteral("MB_FW_SLAVE"))),
                              firmware::Load_Resource_Word(pkg, QStringLiteral("MB_FW_OFFSET"))};
    } catch (const firmware::Missing_Resource&) {
        return std::nullopt;
    }
}

Probe_Answer Probe_Unit(const Adapter& adapter, const Identification& id,
                        const std::function<void(comms::TKbrnComms*)>& opened)
{
    Probe_Answer a;
    comms::TKbrnComms k;
    // A probe changes nothing on the adapter, its latency timer included.
    k.pKeepLatencyTimer = true;
    k.pBaudRate = 115200;
    // The version read follows the identification's reply at once: the reply
    // is handed on only after this much silence, so the request behind it
    // keeps the 1.75 ms Modbus asks between frames (the baud rate's own
    // interval, 1 ms, does not).
    k.pInterCharTime = kProbe_Read_Interval_Ms;
    k.UpdateDCB();
    k.pCommPort = static_cast<comms::TComport>(platform::PortNumberOf(adapter.port.toStdString()) - 1);
    try {
        if (!k.OpenComm()) {
            a.result = k.LastOpenResult() == platform::OpenResult::PermissionDenied ? Probe_Result::Permission_Denied
                                                                                     : Probe_Result::Cannot_Open;
            return a;
        }
    } catch (const comms::ECommsError&) {
        a.result = Probe_Result::Cannot_Open;
        return a;
    }
    if (opened) opened(&k);
    std::array<std::uint16_t, 2> cpu1{};
    bool answered = MB_Read_Regs(&k, id.slave, kRead, id.offset, 2, kProbe_Timeout_Ticks, cpu1) == 1;
    if (answered) {
        a.unit.processors[0] = Processor_Text(cpu1[0], cpu1[1]);
        std::array<std::uint16_t, kOther_Versions_Count> other{};
        if (MB_Read_Regs(&k, id.slave, kRead, kOther_Versions_Register, kOther_Versions_Count, kProbe_Timeout_Ticks,
                         other) == 1) {
            a.unit.processors[1] = Processor_Text(other[2], other[3]);
            a.unit.processors[2] = Processor_Text(other[0], other[1]);
        }
    } else {
        // A unit left in its bootloader by a failed run answers only there.
        answered = firmware::Get_BootLoader_Ver(&k) != firmware::BL_No_Identity;
        a.unit.bootloader = answered;
    }
    if (opened) opened(nullptr);
    k.CloseComm();
    a.result = answered ? Probe_Result::Answered : Probe_Result::Silent;
    return a;
}

std::optional<Unit_Versions> Versions_Left(const QJsonObject& result)
{
    if (result.isEmpty()) return std::nullopt;
    Unit_Versions v;
    const QJsonArray processors = result.value(QStringLiteral("versions")).toArray();
    for (qsizetype i = 0; i < processors.size() && i < 3; ++i) {
        const QJsonObject p = processors[i].toObject();
        // A version the run only gave (not read back) may not be what the
        // unit reports: unknown, as is one whose programming did not end.
        if (p.value(QStringLiteral("read_after_programming")) == QJsonValue(false)) continue;
        const QJsonValue model = p.value(QStringLiteral("model"));
        const QJsonValue version = p.value(QStringLiteral("version"));
        if (!model.isDouble() || !version.isString()) continue;
        v.processors[static_cast<std::size_t>(i)] = QStringLiteral("%1 %2").arg(model.toInt()).arg(version.toString());
    }
    return v;
}

bool Same_Unit(const std::optional<Unit_Versions>& left, const Unit_Versions& answer)
{
    // A run that told nothing: only the unit's going tells.
    if (!left) return true;
    if (answer.bootloader) return left->processors[0].isEmpty();
    for (std::size_t i = 0; i < 3; ++i) {
        if (!left->processors[i].isEmpty() && !answer.processors[i].isEmpty() && left->processors[i] != answer.processors[i])
            return false;
    }
    return true;
}

// One probe on a thread of its own. The serial component, its port and its
// receive thread are made, used and ended on that thread; the station learns
// of the end from the thread's finished signal, queued to its own thread,
// and reads the answer then. Giving up closes the port from the probe's own
// thread (a call posted to the gate, which lives there), so its wait ends at
// once; the object goes only once its thread has ended.
class TStation::Probe_Worker {
public:
    Probe_Worker(const Adapter& adapter, const Identification& id, std::uint64_t tile)
        : tile_(tile), gate_(std::make_unique<QObject>())
    {
        thread_.reset(QThread::create([this, adapter, id] {
            answer_ = Probe_Unit(adapter, id, [this](comms::TKbrnComms* k) { comms_ = k; });
        }));
        gate_->moveToThread(thread_.get());
    }
    ~Probe_Worker()
    {
        Give_Up();
        thread_->wait();
    }
    Probe_Worker(const Probe_Worker&) = delete;
    Probe_Worker& operator=(const Probe_Worker&) = delete;

    QThread& Thread() { return *thread_; }
    std::uint64_t Tile_Number() const { return tile_; }
    void Give_Up()
    {
        QMetaObject::invokeMethod(gate_.get(), [this] {
            if (comms_ != nullptr) comms_->CloseComm();
        }, Qt::QueuedConnection);
    }
    // Once the thread has ended.
    const Probe_Answer& Answer()
    {
        thread_->wait();
        return answer_;
    }

private:
    std::uint64_t tile_;
    Probe_Answer answer_;                  // written by the thread, read once it has ended
    comms::TKbrnComms* comms_ = nullptr;   // the thread's own, touched only there
    // Declared before the thread so that it goes after it: it may hold a
    // posted call until then.
    std::unique_ptr<QObject> gate_;
    std::unique_ptr<QThread> thread_;
};

struct TStation::Tile {
    Tile_State state;
    enum class Stage { Idle, Running, Awaiting_Removal } stage = Stage::Idle;
    std::uint64_t number = 0;  // the station's count of tiles made
    QElapsedTimer appeared;
    QTimer next;              // the adapter's next probe
    bool probeWanted = false; // a probe is due once the one in flight has ended
    QProcess* run = nullptr;  // owned by the station (its child) while it runs
    std::unique_ptr<platform::Interrupt_Line> interrupt;  // to its run, while it runs
    std::unique_ptr<records::TJournal_Entry> events;  // the run's events, read as the journal reads them
    std::map<int, QString> lines;  // the run's list lines as they stand
    std::optional<QJsonObject> result;
    QString runLabel;  // the label its run was given
    std::optional<Unit_Versions> left;  // what the finished run left on its unit
    int silentProbes = 0;
    bool removed = false;  // the adapter went while its run went on
};

TStation::TStation(Settings settings, bool json, Sink out, Sink err, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), json_(json), out_(std::move(out)), err_(std::move(err))
{
    rescan_.setInterval(settings_.rescanMs);
    connect(&rescan_, &QTimer::timeout, this, [this] { Look(); });
}

TStation::~TStation()
{
    // Probes in flight end at once and their threads are joined.
    for (auto& [id, probe] : probes_) probe->Give_Up();
    probes_.clear();
    // The station goes before its runs have ended only on a path that
    // skipped its end (an exception): a run is never killed mid-flash, so it
    // is waited for, within the longest a whole run takes.
    constexpr int kLongest_Run_Ms = 15 * 60 * 1000;
    for (auto& [id, tile] : tiles_) {
        if (tile->run == nullptr) continue;
        tile->run->disconnect(this);
        tile->run->waitForFinished(kLongest_Run_Ms);
    }
}

double TStation::Seconds() const
{
    return std::round(static_cast<double>(clock_.nsecsElapsed()) / 1e6) / 1e3;
}

void TStation::Start()
{
    clock_.start();
    // The package was checked before the station was made: it names both.
    id_ = Package_Identification().value_or(Identification{});
    // Runs that died without their row (a power cut, a kill) get one now,
    // and rows that runs could not write come back from their logs.
    {
        records::TJournal journal;
        if (!journal.Is_Open() || !journal.Close_Interrupted() ||
            !journal.Bring_Back_Logged_Rows(TRun_Log::Default_Folder()))
            err_(QStringLiteral("orvane-updater: cannot write the journal (%1)").arg(journal.Error()));
    }
    watch_ = new platform::Device_Watch(this);
    connect(watch_, &platform::Device_Watch::Changed, this, [this] { Look(); });
    if (settings_.rescanMs > 0) rescan_.start();
    Look();
}

void TStation::Look()
{
    if (done_) return;
    const auto adapters = Allowed_Adapters(settings_.allowed);
    if (!adapters) return;  // the next look may read the list
    for (auto it = tiles_.begin(); it != tiles_.end();) {
        const bool present = std::any_of(adapters->begin(), adapters->end(),
                                         [&](const Adapter& a) { return a.identifier == it->first; });
        if (present) {
            ++it;
            continue;
        }
        Tile& tile = *it->second;
        if (tile.stage == Tile::Stage::Running) {
            // Its run ends on its own with the port gone; then it is removed.
            tile.removed = true;
            ++it;
            continue;
        }
        // A probe of the adapter that went ends now; its answer is for no tile.
        if (const auto probe = probes_.find(it->first); probe != probes_.end()) probe->second->Give_Up();
        if (tile.stage == Tile::Stage::Awaiting_Removal) Removed(tile);
        tile.state.present = false;
        emit Tile_Changed(tile.state);
        it = tiles_.erase(it);
    }
    for (const Adapter& a : *adapters) {
        if (tiles_.count(a.identifier) != 0) continue;
        auto tile = std::make_unique<Tile>();
        tile->state.adapter = a;
        tile->number = ++tilesMade_;
        tile->appeared.start();
        tile->next.setSingleShot(true);
        connect(&tile->next, &QTimer::timeout, this, [this, id = a.identifier] {
            if (const auto found = tiles_.find(id); found != tiles_.end()) Probe(*found->second);
        });
        Tile& t = *tile;
        tiles_.emplace(a.identifier, std::move(tile));
        emit Tile_Changed(t.state);
        // A unit travels with its adapter: asked at once.
        Next_Probe(t, 0);
    }
}

void TStation::Next_Probe(Tile& tile, int ms)
{
    tile.next.start(ms);
}

void TStation::Probe(Tile& tile)
{
    if (done_ || tile.stage == Tile::Stage::Running) return;
    // Once stopping, only a finished unit is asked, so that its tile shows
    // its going.
    if (stopping_ && tile.stage == Tile::Stage::Idle) return;
    const QString id = tile.state.adapter.identifier;
    if (probes_.count(id) != 0) {
        // The probe of an adapter that went under the same name is still
        // ending: this one follows it.
        tile.probeWanted = true;
        return;
    }
    auto probe = std::make_unique<Probe_Worker>(tile.state.adapter, id_, tile.number);
    connect(&probe->Thread(), &QThread::finished, this, [this, id] { Probe_Ended(id); }, Qt::QueuedConnection);
    probe->Thread().start();
    probes_.emplace(id, std::move(probe));
}

void TStation::Probe_Ended(const QString& identifier)
{
    const auto p = probes_.find(identifier);
    if (p == probes_.end()) return;
    const Probe_Answer answer = p->second->Answer();
    const std::uint64_t number = p->second->Tile_Number();
    probes_.erase(p);
    const auto found = tiles_.find(identifier);
    if (found == tiles_.end() || done_) return;
    Tile& tile = *found->second;
    if (tile.number != number) {
        // The answer was for an adapter that went; this one is asked now.
        if (tile.probeWanted) {
            tile.probeWanted = false;
            Probe(tile);
        }
        return;
    }
    tile.probeWanted = false;
    if (tile.stage == Tile::Stage::Running) return;
    const Probe_Result r = answer.result;
    if (tile.stage == Tile::Stage::Awaiting_Removal) {
        if (r == Probe_Result::Answered && Same_Unit(tile.left, answer.unit)) {
            tile.silentProbes = 0;
            Next_Probe(tile, settings_.finishedProbeMs);
            return;
        }
        if (r != Probe_Result::Answered && ++tile.silentProbes < settings_.goneAfterProbes) {
            Next_Probe(tile, settings_.finishedProbeMs);
            return;
        }
        // Gone: unanswered, or another unit answers in its place (swapped
        // faster than a probe).
        Removed(tile);
        if (r != Probe_Result::Answered) {
            // The next unit may be there already.
            Next_Probe(tile, 0);
            return;
        }
    }
    if (r == Probe_Result::Answered && !stopping_) {
        Take(tile);
    } else if (r == Probe_Result::Permission_Denied && tile.appeared.elapsed() < settings_.permissionMs) {
        Next_Probe(tile, kPermission_Retry_Ms);
    } else {
        Next_Probe(tile, settings_.probeMs);
    }
}

void TStation::Take(Tile& tile)
{
    const Adapter& a = tile.state.adapter;
    auto* p = new QProcess(this);
    platform::Start_In_Own_Group(*p);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    // The run's messages are its log's and its stderr's; the station keeps
    // its own output to events.
    p->setStandardErrorFile(QProcess::nullDevice());
    tile.run = p;
    tile.stage = Tile::Stage::Running;
    tile.result.reset();
    tile.left.reset();
    tile.lines.clear();
    tile.runLabel = tile.state.label;
    // The run's identifier comes with its first event; the label is the
    // one given to the run (a later one is added to its row).
    tile.events = std::make_unique<records::TJournal_Entry>(QString(), tile.runLabel);
    tile.state.phase = Tile_State::Phase::Running;
    tile.state.run.clear();
    tile.state.reason.clear();
    const QString id = a.identifier;
    connect(p, &QProcess::readyReadStandardOutput, this, [this, id] {
        if (const auto t = tiles_.find(id); t != tiles_.end()) Run_Output(*t->second);
    });
    connect(p, &QProcess::finished, this, [this, id](int code, QProcess::ExitStatus status) {
        Run_Ended(id, code, status != QProcess::NormalExit);
    });
    connect(p, &QProcess::errorOccurred, this, [this, id](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) Run_Ended(id, -1, true);
    });
    QStringList args = QStringList{"--cli", "--json", "--verify", "--port", a.path} + settings_.runOptions;
    if (!tile.runLabel.isEmpty()) args << QStringLiteral("--unit-label") << tile.runLabel;
    p->start(settings_.program, args);
    // Made at once: an interrupt sent before the run is listening waits for it.
    tile.interrupt = std::make_unique<platform::Interrupt_Line>(p->processId());
    Unit_Event(tile, QStringLiteral("taken"));
    emit Tile_Changed(tile.state);
}

void TStation::Run_Output(Tile& tile)
{
    while (tile.run != nullptr && tile.run->canReadLine()) {
        const QByteArray line = tile.run->readLine().trimmed();
        if (line.isEmpty()) continue;
        const QJsonObject e = QJsonDocument::fromJson(line).object();
        const QString kind = e.value(QStringLiteral("event")).toString();
        if (tile.state.run.isEmpty()) tile.state.run = e.value(QStringLiteral("run")).toString();
        tile.events->Take(e);
        if (kind == QStringLiteral("line"))
            tile.lines[e.value(QStringLiteral("index")).toInt()] = e.value(QStringLiteral("text")).toString();
        if (kind == QStringLiteral("result")) tile.result = e;
        emit Event(e);
        // Relayed unchanged: they carry their run and port.
        if (json_) {
            out_(QString::fromUtf8(line));
        } else if (kind != QStringLiteral("progress") && !kind.isEmpty()) {
            for (const QString& text : cli::Event_Text(e).split(QLatin1Char('\n')))
                out_(cli::Printable(tile.state.adapter.port + QStringLiteral(": ") + text));
        }
    }
}

void TStation::Run_Ended(const QString& identifier, int exitCode, bool crashed)
{
    const auto found = tiles_.find(identifier);
    if (found == tiles_.end() || found->second->run == nullptr) return;
    Tile& tile = *found->second;
    Run_Output(tile);
    tile.run->deleteLater();
    tile.run = nullptr;
    tile.interrupt.reset();

    const QJsonObject result = tile.result.value_or(QJsonObject());
    const bool verified = result.value(QStringLiteral("verified")).toBool(false);
    const bool pass = !crashed && exitCode == 0 && tile.result && verified;
    if (!Journal_Run(tile)) ++notJournalled_;
    tile.left = Versions_Left(result);
    // From here a label scanned goes to the row the run left.
    tile.stage = Tile::Stage::Awaiting_Removal;
    tile.silentProbes = 0;
    if (pass) {
        ++passed_;
        tile.state.phase = Tile_State::Phase::Passed;
        Unit_Event(tile, QStringLiteral("passed"));
    } else {
        ++failed_;
        QString reason = tile.events->Row().failing_line;
        if (reason.isEmpty() && tile.result) reason = result.value(QStringLiteral("outcome")).toString();
        if (reason.isEmpty()) {
            reason = crashed ? QStringLiteral("the run ended without a result (it crashed or could not start)")
                             : QStringLiteral("the run ended without a result (exit code %1)").arg(exitCode);
        }
        tile.state.phase = Tile_State::Phase::Failed;
        tile.state.reason = reason;
        Unit_Event(tile, QStringLiteral("failed"), reason);
    }
    emit Tile_Changed(tile.state);
    if (tile.removed) {
        Removed(tile);
        tile.state.present = false;
        emit Tile_Changed(tile.state);
        tiles_.erase(found);
    } else {
        // Whether the unit is still there, or another in its place.
        Next_Probe(tile, 0);
    }
    Finish_If_Idle();
}

bool TStation::Journal_Run(Tile& tile)
{
    records::Journal_Row row = tile.events->Row();
    // A run that ended with its result wrote its own row when it had found
    // its unit; one that found none had no unit to write of.
    const bool due = !tile.result || tile.events->Found_Unit();
    if (!due) return true;
    records::TJournal journal;
    if (row.attempt_id.isEmpty()) {
        // Ended before its first event: the station names the attempt.
        row.attempt_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    tile.state.run = row.attempt_id;
    if (!tile.result) {
        // Killed or crashed: its row, from what its events told, at once.
        row.outcome = QStringLiteral("interrupted");
        row.end_utc = records::Utc_Text(QDateTime::currentDateTimeUtc());
        row.unit_label = tile.state.label;
        if (row.port.isEmpty()) row.port = tile.state.adapter.port;
        if (row.adapter_serial.isEmpty()) row.adapter_serial = tile.state.adapter.serial;
        for (const auto& [index, text] : tile.lines) {
            if (outcome::Is_Marked_Line(text)) {
                row.failing_line = text;
                break;
            }
        }
        if (!journal.Append_Unless_Present(row))
            err_(QStringLiteral("orvane-updater: cannot write the journal (%1)").arg(journal.Error()));
    }
    const std::optional<bool> there = journal.Has_Row(row.attempt_id);
    if (!there || !*there) return false;
    // A label scanned while the run went on.
    if (!tile.state.label.isEmpty() && tile.state.label != tile.runLabel && tile.result) {
        if (!journal.Add_Label(row.attempt_id, tile.state.label))
            err_(QStringLiteral("orvane-updater: cannot write the journal (%1)").arg(journal.Error()));
    }
    tile.runLabel = tile.state.label;
    return true;
}

void TStation::Removed(Tile& tile)
{
    Unit_Event(tile, QStringLiteral("removed"));
    tile.stage = Tile::Stage::Idle;
    tile.state.phase = Tile_State::Phase::Waiting;
    tile.state.run.clear();
    tile.state.reason.clear();
    tile.state.label.clear();
    tile.runLabel.clear();
    tile.left.reset();
    tile.silentProbes = 0;
    emit Tile_Changed(tile.state);
}

void TStation::Unit_Event(const Tile& tile, const QString& state, const QString& reason)
{
    const Adapter& a = tile.state.adapter;
    QJsonObject e{{"event", "unit"},
                  {"time", Seconds()},
                  {"port", a.port},
                  {"path", a.path},
                  {"serial", a.serial.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(a.serial)},
                  {"state", state}};
    if (!tile.state.run.isEmpty()) e.insert(QStringLiteral("run"), tile.state.run);
    if (!reason.isEmpty()) e.insert(QStringLiteral("reason"), reason);
    QString text = QStringLiteral("unit %1 (%2): %3").arg(a.port, a.serial.isEmpty() ? a.path : a.serial, state);
    if (!reason.isEmpty()) text += QStringLiteral(": ") + reason;
    Put_Event(e, cli::Printable(text));
}

void TStation::Put_Event(const QJsonObject& e, const QString& text)
{
    out_(json_ ? QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)) : text);
    emit Event(e);
}

void TStation::Interrupt()
{
    if (done_) return;
    const bool running = Running();
    if (stopping_ && running && firstInterrupt_.isValid() && firstInterrupt_.elapsed() <= settings_.secondInterruptMs) {
        // The second within 3 s: each run gets the two it needs to stop.
        stoppedRuns_ = true;
        Interrupt_Runs();
        return;
    }
    firstInterrupt_.start();
    if (!stopping_ && running) {
        err_(QStringLiteral("The station takes no new unit; the runs in progress go on to their end.\n"
                            "Press Ctrl-C again within 3 seconds to stop them."));
    }
    Stop_Taking();
}

void TStation::Interrupt_Runs()
{
    for (const auto& [id, tile] : tiles_) {
        if (tile->run == nullptr || tile->interrupt == nullptr) continue;
        tile->interrupt->Send();
        QTimer::singleShot(kRelay_Gap_Ms, this, [this, id = id] {
            const auto t = tiles_.find(id);
            if (t != tiles_.end() && t->second->interrupt != nullptr) t->second->interrupt->Send();
        });
    }
}

void TStation::Console_Closed()
{
    if (done_) return;
    if (Running())
        err_(QStringLiteral("The console was closed: the station takes no new unit; the runs in progress go on to "
                            "their end and journal their rows."));
    Stop_Taking();
}

void TStation::Stop_Taking()
{
    stopping_ = true;
    Finish_If_Idle();
}

void TStation::Finish_If_Idle()
{
    if (done_ || !stopping_) return;
    for (const auto& [id, tile] : tiles_)
        if (tile->run != nullptr) return;
    done_ = true;
    rescan_.stop();
    for (auto& [id, probe] : probes_) probe->Give_Up();
    const int code = Exit_Code();
    QJsonObject summary{{"event", "summary"}, {"time", Seconds()}, {"passed", passed_}, {"failed", failed_},
                        {"not_journalled", notJournalled_}, {"exit_code", code}};
    const QJsonObject forward = Forward_State();
    for (auto it = forward.begin(); it != forward.end(); ++it) summary.insert(it.key(), it.value());
    Put_Event(summary,
              QStringLiteral("summary: %1 passed, %2 failed (exit code %3)").arg(passed_).arg(failed_).arg(code));
    if (notJournalled_ > 0) err_(QStringLiteral("orvane-updater: %1 unit(s) could not be written to the journal").arg(notJournalled_));
    emit Finished(code);
}

bool TStation::Running() const
{
    return std::any_of(tiles_.begin(), tiles_.end(), [](const auto& t) { return t.second->run != nullptr; });
}

void TStation::Set_Label(const QString& identifier, const QString& label)
{
    const auto it = tiles_.find(identifier);
    if (it == tiles_.end() || done_) return;
    Tile& tile = *it->second;
    tile.state.label = label;
    // The finished unit's row is there: the label joins it now. (A run in
    // progress gets it once it has ended; one not yet taken, as its
    // --unit-label.)
    if (tile.stage == Tile::Stage::Awaiting_Removal && !tile.state.run.isEmpty() && label != tile.runLabel) {
        records::TJournal journal;
        if (!journal.Add_Label(tile.state.run, label))
            err_(QStringLiteral("orvane-updater: cannot write the journal (%1)").arg(journal.Error()));
        tile.runLabel = label;
    }
    emit Tile_Changed(tile.state);
}

int TStation::Exit_Code() const
{
    if (stoppedRuns_) return cli::kExit_Stopped;
    return failed_ > 0 ? cli::kExit_Upgrade_Failed : cli::kExit_Ok;
}

}  // namespace station
