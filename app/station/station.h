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
// identification read and, unanswered, the bootloader's identity query), and
// nothing else is sent to it. After a unit's run the adapter waits until the
// unit has gone (its adapter removed, or three probes in a row unanswered):
// a finished unit is never upgraded or counted twice.

#include "app/records/journal.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace platform {
class Device_Watch;
}

namespace station {

struct Settings {
    QString program;         // the updater each unit's run is
    QStringList runOptions;  // passed on to every run (--all, --fast, ...)
    QStringList allowed;     // adapter patterns; empty: every FTDI adapter
    int rescanMs = 5000;     // a look at the adapters whatever the watch says
    int probeMs = 2000;      // a probe of each adapter without a run
    int permissionMs = 3000; // a new node whose permissions are not yet set
    int goneAfterProbes = 3; // unanswered probes that say the unit has gone
    int secondInterruptMs = 3000;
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
// Where CPU-1 answers the identification read, as the package names it.
struct Identification {
    std::uint8_t slave = 0;
    std::uint16_t offset = 0;
};
// Read once from the package; nullopt when it names neither.
std::optional<Identification> Package_Identification();
// Asks the adapter whether a unit is there, as discovery does, and closes it.
Probe_Result Probe_Unit(const Adapter& adapter, const Identification& id);

// What the station knows of an adapter, for whoever shows it.
struct Tile_State {
    Adapter adapter;
    enum class Phase { Waiting, Running, Passed, Failed } phase = Phase::Waiting;
    QString run;     // the run's identifier
    QString reason;  // why it failed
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

    int Exit_Code() const;
    bool Done() const { return done_; }
    // Whether any run is in progress.
    bool Running() const;
    // Rows the runs could not write to the journal.
    int Not_Journalled() const { return notJournalled_; }
    // The label (a barcode) of the next unit taken on this adapter.
    void Set_Next_Label(const QString& identifier, const QString& label);

signals:
    void Finished(int exitCode);
    void Tile_Changed(const Tile_State& tile);
    // Each event as it goes out: the station's own and its runs'.
    void Event(const QJsonObject& event);

private:
    struct Tile;
    void Look();
    void Probe_All();
    void Probe(Tile& tile);
    void Take(Tile& tile);
    void Run_Output(Tile& tile);
    void Run_Ended(const QString& identifier, int exitCode, bool crashed);
    void Unit_Event(const Tile& tile, const QString& state, const QString& reason = {});
    // Out as JSON or as its text, and to whoever follows the station.
    void Put_Event(const QJsonObject& e, const QString& text);
    void Removed(Tile& tile);
    void Finish_If_Idle();
    double Seconds() const;

    Settings settings_;
    bool json_;
    Sink out_;
    Sink err_;
    std::map<QString, std::unique_ptr<Tile>> tiles_;  // by the registry's identifier
    platform::Device_Watch* watch_ = nullptr;
    QTimer rescan_;
    QTimer probe_;
    QElapsedTimer clock_;
    QElapsedTimer firstInterrupt_;
    bool stopping_ = false;
    bool stoppedRuns_ = false;
    bool probing_ = false;
    bool done_ = false;
    Identification id_;  // read from the package at the start
    int passed_ = 0;
    int failed_ = 0;
    int notJournalled_ = 0;
};

}  // namespace station
