#include "app/station/station.h"

#include "app/cli/command_line.h"
#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "firmware/package.h"
#include "link/modbus_rtu.h"
#include "platform/device_registry.h"
#include "platform/device_watch.h"
#include "platform/process.h"
#include "platform/serial_port.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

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

Probe_Result Probe_Unit(const Adapter& adapter, const Identification& id)
{
    comms::TKbrnComms k;
    // A probe changes nothing on the adapter, its latency timer included.
    k.pKeepLatencyTimer = true;
    k.pBaudRate = 115200;
    k.UpdateDCB();
    k.pCommPort = static_cast<comms::TComport>(platform::PortNumberOf(adapter.port.toStdString()) - 1);
    try {
        if (!k.OpenComm()) {
            return k.LastOpenResult() == platform::OpenResult::PermissionDenied ? Probe_Result::Permission_Denied
                                                                                : Probe_Result::Cannot_Open;
        }
    } catch (const comms::ECommsError&) {
        return Probe_Result::Cannot_Open;
    }
    std::array<std::uint16_t, 2> words{};
    bool answered = MB_Read_Regs(&k, id.slave, kRead, id.offset, 2, kProbe_Timeout_Ticks, words) == 1;
    // A unit left in its bootloader by a failed run answers only there.
    if (!answered) answered = firmware::Get_BootLoader_Ver(&k) != firmware::BL_No_Identity;
    k.CloseComm();
    return answered ? Probe_Result::Answered : Probe_Result::Silent;
}

struct TStation::Tile {
    Tile_State state;
    enum class Stage { Idle, Running, Awaiting_Removal } stage = Stage::Idle;
    QElapsedTimer appeared;
    QProcess* run = nullptr;  // owned by the station (its child) while it runs
    std::unique_ptr<records::TJournal_Entry> events;  // the run's events, read as the journal reads them
    std::optional<QJsonObject> result;
    int silentProbes = 0;
    bool removed = false;  // the adapter went while its run went on
    QString nextLabel;     // for the next unit taken
};

TStation::TStation(Settings settings, bool json, Sink out, Sink err, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), json_(json), out_(std::move(out)), err_(std::move(err))
{
    rescan_.setInterval(settings_.rescanMs);
    probe_.setInterval(settings_.probeMs);
    connect(&rescan_, &QTimer::timeout, this, [this] { Look(); });
    connect(&probe_, &QTimer::timeout, this, [this] { Probe_All(); });
}

TStation::~TStation()
{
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
    // Runs that died without their row (a power cut, a kill) get one now.
    {
        records::TJournal journal;
        if (!journal.Is_Open() || !journal.Close_Interrupted())
            err_(QStringLiteral("orvane-updater: cannot write the journal (%1)").arg(journal.Error()));
    }
    watch_ = new platform::Device_Watch(this);
    connect(watch_, &platform::Device_Watch::Changed, this, [this] { Look(); });
    rescan_.start();
    probe_.start();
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
        if (tile.stage == Tile::Stage::Awaiting_Removal) Removed(tile);
        tile.state.present = false;
        emit Tile_Changed(tile.state);
        it = tiles_.erase(it);
    }
    for (const Adapter& a : *adapters) {
        if (tiles_.count(a.identifier) != 0) continue;
        auto tile = std::make_unique<Tile>();
        tile->state.adapter = a;
        tile->appeared.start();
        Tile& t = *tile;
        tiles_.emplace(a.identifier, std::move(tile));
        emit Tile_Changed(t.state);
        // A unit travels with its adapter: asked at once.
        if (!stopping_) QTimer::singleShot(0, this, [this, id = a.identifier] {
            if (const auto found = tiles_.find(id); found != tiles_.end()) Probe(*found->second);
        });
    }
}

void TStation::Probe_All()
{
    std::vector<QString> ids;
    for (const auto& [id, tile] : tiles_) ids.push_back(id);
    for (const QString& id : ids) {
        // A probe waits in the event loop: the map may change meanwhile.
        const auto found = tiles_.find(id);
        if (found != tiles_.end()) Probe(*found->second);
    }
}

void TStation::Probe(Tile& tile)
{
    if (done_ || probing_ || tile.stage == Tile::Stage::Running) return;
    if (stopping_ && tile.stage == Tile::Stage::Idle) return;
    probing_ = true;
    const QString id = tile.state.adapter.identifier;
    const Probe_Result r = Probe_Unit(tile.state.adapter, id_);
    probing_ = false;
    const auto found = tiles_.find(id);
    if (found == tiles_.end() || found->second.get() != &tile) return;  // removed during the probe
    if (tile.stage == Tile::Stage::Awaiting_Removal) {
        if (r == Probe_Result::Answered) {
            tile.silentProbes = 0;
        } else if (++tile.silentProbes >= settings_.goneAfterProbes) {
            Removed(tile);
        }
        return;
    }
    if (r == Probe_Result::Answered && !stopping_) {
        Take(tile);
    } else if (r == Probe_Result::Permission_Denied && tile.appeared.elapsed() < settings_.permissionMs) {
        QTimer::singleShot(kPermission_Retry_Ms, this, [this, id] {
            if (const auto again = tiles_.find(id); again != tiles_.end()) Probe(*again->second);
        });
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
    tile.events = std::make_unique<records::TJournal_Entry>(QString(), QString());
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
    if (!tile.nextLabel.isEmpty()) args << QStringLiteral("--unit-label") << tile.nextLabel;
    tile.nextLabel.clear();
    p->start(settings_.program, args);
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
        if (kind == QStringLiteral("result")) tile.result = e;
        emit Event(e);
        // Relayed unchanged: they carry their run and port.
        if (json_) {
            out_(QString::fromUtf8(line));
        } else if (kind != QStringLiteral("progress") && !kind.isEmpty()) {
            for (const QString& text : cli::Event_Text(e).split(QLatin1Char('\n')))
                out_(tile.state.adapter.port + QStringLiteral(": ") + text);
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

    const QJsonObject result = tile.result.value_or(QJsonObject());
    const bool verified = result.value(QStringLiteral("verified")).toBool(false);
    const bool pass = !crashed && exitCode == 0 && tile.result && verified;
    if (tile.result && result.value(QStringLiteral("journalled")) == QJsonValue(false)) ++notJournalled_;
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
    tile.stage = Tile::Stage::Awaiting_Removal;
    tile.silentProbes = 0;
    emit Tile_Changed(tile.state);
    if (tile.removed) {
        Removed(tile);
        tile.state.present = false;
        emit Tile_Changed(tile.state);
        tiles_.erase(found);
    }
    Finish_If_Idle();
}

void TStation::Removed(Tile& tile)
{
    Unit_Event(tile, QStringLiteral("removed"));
    tile.stage = Tile::Stage::Idle;
    tile.state.phase = Tile_State::Phase::Waiting;
    tile.state.run.clear();
    tile.state.reason.clear();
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
    Put_Event(e, text);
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
        for (const auto& [id, tile] : tiles_) {
            if (tile->run == nullptr) continue;
            const qint64 pid = tile->run->processId();
            platform::Interrupt_Process(pid);
            QTimer::singleShot(kRelay_Gap_Ms, this, [pid] { platform::Interrupt_Process(pid); });
        }
        return;
    }
    firstInterrupt_.start();
    if (!stopping_ && running) {
        err_(QStringLiteral("The station takes no new unit; the runs in progress go on to their end.\n"
                            "Press Ctrl-C again within 3 seconds to stop them."));
    }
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
    probe_.stop();
    const int code = Exit_Code();
    Put_Event({{"event", "summary"}, {"time", Seconds()}, {"passed", passed_}, {"failed", failed_},
               {"not_journalled", notJournalled_}, {"exit_code", code}},
              QStringLiteral("summary: %1 passed, %2 failed (exit code %3)").arg(passed_).arg(failed_).arg(code));
    if (notJournalled_ > 0) err_(QStringLiteral("orvane-updater: %1 unit(s) could not be written to the journal").arg(notJournalled_));
    emit Finished(code);
}

bool TStation::Running() const
{
    return std::any_of(tiles_.begin(), tiles_.end(), [](const auto& t) { return t.second->run != nullptr; });
}

void TStation::Set_Next_Label(const QString& identifier, const QString& label)
{
    if (const auto it = tiles_.find(identifier); it != tiles_.end()) it->second->nextLabel = label;
}

int TStation::Exit_Code() const
{
    if (stoppedRuns_) return cli::kExit_Stopped;
    return failed_ > 0 ? cli::kExit_Upgrade_Failed : cli::kExit_Ok;
}

}  // namespace station
