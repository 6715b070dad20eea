#pragma once
// The station: every unit plugged into an allowed adapter is upgraded, read
// back and journalled, several at once, until someone stops it. A person
// only plugs and unplugs.
//
// Each unit's run is a process of its own, the updater's own unattended run
// (`--cli --json --verify --port DEV`), so that a fault in one run can never
// stop another and the upgrade exists once. The station follows each run's
// events, relays them, and judges the unit by the run's result: a pass is a
// run that ended 0 with every processor read back as it was to be.
//
// Adapters come and go: the device folder is watched and looked at again
// every few seconds. An adapter with no unit is probed as discovery does (the
// identification read and, unanswered, the bootloader's identity query; a
// unit that answers is asked its other processors' versions too), and
// nothing else is sent to it. Each probe runs on a thread of its own, so no
// adapter waits for another's silence.
//
// After a unit's run its adapter is probed often, and the unit counts as
// gone when a probe goes unanswered or when what answers is another unit:
// its versions are not those the run left on the unit it finished. A
// finished unit is never upgraded or counted twice; a unit swapped in behind
// the same adapter is taken at once.

#include "app/records/journal.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace comms {
class TKbrnComms;
}
namespace platform {
class Device_Watch;
}

namespace station {

struct Settings {
    QString program;         // the updater each unit's run is
    QStringList runOptions;  // passed on to every run (--all, --fast, ...)
    QStringList allowed;     // adapter patterns; empty: every FTDI adapter
    int rescanMs = 5000;     // a look at the adapters whatever the watch says; 0: the watch alone
    int probeMs = 2000;      // from one probe of an adapter waiting for a unit to its next
    int finishedProbeMs = 250;  // the same for a finished unit, until it is gone
    int permissionMs = 3000; // a new node whose permissions are not yet set
    // Unanswered probes in a row that say a finished unit has gone: one a
    // loaded PC answers late must not make a unit that stayed be taken twice.
    int goneAfterProbes = 2;
    int secondInterruptMs = 3000;
    // The journal server's forwarding state (rows waiting, unreachable
    // since), for the summary and the header; none without a server.
    std::function<QJsonObject()> forwardState;
};

// An adapter the station may use.
struct Adapter {
    QString identifier;  // the registry's: "ttyUSB0"
    QString port;        // "COM1"
    QString path;        // what a run is given: "/dev/ttyUSB0" (Windows: "COM1")
    QString serial;      // its USB serial number; empty when it has none
    QStringList byPath;  // the /dev/serial/by-path/ links that lead to it
};

// Whether `patterns` allow the adapter: an entry beginning
// "/dev/serial/by-path/" matches such a link, anything else the USB serial
// number; * and ? as in a shell. No patterns: every adapter.
bool Allowed(const Adapter& adapter, const QStringList& patterns);

// The FTDI adapters plugged in that `patterns` allow; nullopt when the
// adapters cannot be listed.
std::optional<std::vector<Adapter>> Allowed_Adapters(const QStringList& patterns);

enum class Probe_Result { Answered, Silent, Cannot_Open, Permission_Denied };
// Which unit answered, as far as a probe or a run can tell: each processor's
// model and version as a run reports them ("6101 v2.30"; CPU-1, CPU-2, HMI),
// empty where unknown.
struct Unit_Versions {
    bool bootloader = false;  // only its bootloader answered
    std::array<QString, 3> processors;
};
struct Probe_Answer {
    Probe_Result result = Probe_Result::Silent;
    Unit_Versions unit;  // when answered
};
// Where CPU-1 answers the identification read, as the package names it.
struct Identification {
    std::uint8_t slave = 0;
    std::uint16_t offset = 0;
};
// Read once from the package; nullopt when it names neither.
std::optional<Identification> Package_Identification();
// Asks the adapter whether a unit is there, as discovery does, and closes it.
// Runs on whichever thread calls it: its serial component is made, used and
// ended there. `opened`, when given, is told the component once its port is
// open and null before it goes, on that thread: a close from there ends the
// probe's wait at once, and nothing more is sent.
Probe_Answer Probe_Unit(const Adapter& adapter, const Identification& id,
                        const std::function<void(comms::TKbrnComms*)>& opened = {});
// What a run's result tells of the unit it leaves: the versions it read
// from it (at the scan, or back after the programming); nullopt without a
// result.
std::optional<Unit_Versions> Versions_Left(const QJsonObject& result);
// Whether `answer` may be the unit whose run left `left`: every processor
// both know reads the same, and a unit answering only its bootloader may be
// one whose CPU-1 the run left unknown.
bool Same_Unit(const std::optional<Unit_Versions>& left, const Unit_Versions& answer);

// What the station knows of an adapter, for whoever shows it.
struct Tile_State {
    Adapter adapter;
    enum class Phase { Waiting, Running, Passed, Failed } phase = Phase::Waiting;
    QString run;     // the run's identifier
    QString reason;  // why it failed
    QString label;   // the label of the unit on the tile (or of the one taken next)
    bool present = true;  // false once the adapter is unplugged
};

class TStation : public QObject {
    Q_OBJECT
public:
    // Lines for standard output (JSON or text), and for standard error.
    using Sink = std::function<void(const QString& line)>;

    TStation(Settings settings, bool json, Sink out, Sink err, QObject* parent = nullptr);
    ~TStation() override;

    // Closes the marks of runs that died, looks at the adapters and starts.
    void Start();
    // Ctrl-C, SIGTERM, a closed window: the first takes no new unit and lets
    // the runs finish; a second within 3 s stops the runs.
    void Interrupt();
    // A hang-up: no new unit is taken; the runs go on whatever follows
    // (nobody is left to press Ctrl-C a second time).
    void Stop_Taking();
    // Windows: the station's console was closed (or the session ends), and
    // Windows ends the station within seconds. Its runs have consoles of
    // their own and go on to their end, writing their rows; the station
    // takes no new unit meanwhile.
    void Console_Closed();

    int Exit_Code() const;
    bool Done() const { return done_; }
    // Whether any run is in progress.
    bool Running() const;
    // Rows the runs could not write to the journal.
    int Not_Journalled() const { return notJournalled_; }
    // A label (a barcode) scanned on the adapter's tile: it belongs to the
    // unit there. Before the unit is taken it goes to its run; while the run
    // goes on or until the finished unit is removed, to that unit's row.
    void Set_Label(const QString& identifier, const QString& label);
    QJsonObject Forward_State() const { return settings_.forwardState ? settings_.forwardState() : QJsonObject(); }

signals:
    void Finished(int exitCode);
    void Tile_Changed(const Tile_State& tile);
    // Each event as it goes out: the station's own and its runs'.
    void Event(const QJsonObject& event);
    // The forwarding state has changed.
    void Forward_Changed();

private:
    struct Tile;
    class Probe_Worker;
    void Look();
    void Probe(Tile& tile);
    void Probe_Ended(const QString& identifier);
    void Next_Probe(Tile& tile, int ms);
    void Take(Tile& tile);
    void Run_Output(Tile& tile);
    void Run_Ended(const QString& identifier, int exitCode, bool crashed);
    // Each run gets the two interrupts a run needs to stop mid-upgrade,
    // through its interrupt line, whatever console it and the station have.
    void Interrupt_Runs();
    void Unit_Event(const Tile& tile, const QString& state, const QString& reason = {});
    // Out as JSON or as its text, and to whoever follows the station.
    void Put_Event(const QJsonObject& e, const QString& text);
    void Removed(Tile& tile);
    // The ended run's row: written for a run that left none, its label
    // added; false when the row is not in the journal.
    bool Journal_Run(Tile& tile);
    void Finish_If_Idle();
    double Seconds() const;

    Settings settings_;
    bool json_;
    Sink out_;
    Sink err_;
    std::map<QString, std::unique_ptr<Tile>> tiles_;  // by the registry's identifier
    // At most one probe an adapter, by its identifier; a probe outlives a
    // tile whose adapter went meanwhile, until its thread has ended.
    std::map<QString, std::unique_ptr<Probe_Worker>> probes_;
    platform::Device_Watch* watch_ = nullptr;
    QTimer rescan_;
    QElapsedTimer clock_;
    QElapsedTimer firstInterrupt_;
    std::uint64_t tilesMade_ = 0;  // numbers each tile, so a probe's answer finds the tile it was for
    bool stopping_ = false;
    bool stoppedRuns_ = false;
    bool done_ = false;
    Identification id_;  // read from the package at the start
    int passed_ = 0;
    int failed_ = 0;
    int notJournalled_ = 0;
};

}  // namespace station
