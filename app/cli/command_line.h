#pragma once
// The updater's command line. The window needs none; the options serve the
// field (an adapter that misbehaves at a 1 ms latency timer) and scripts.
// Parsed before the application object exists, so that a run without a
// window can choose its platform first.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// Exit codes: never 0 unless the unit ends in the good state.
enum Exit_Code : int {
    kExit_Ok = 0,                // upgraded and the restart confirmed, or already up to date
    kExit_Package_No_Image = 1,  // start-up: the package lacks an image for a product it lists
    kExit_Package_Broken = 2,    // start-up: the package is damaged
    kExit_Upgrade_Failed = 3,    // a step failed: its line is marked
    kExit_No_Unit = 4,           // no unit found
    kExit_Cannot_Upgrade = 5,    // a unit this package cannot upgrade
    kExit_Left_Out = 6,          // upgraded, but a processor too old for the package was left out
    kExit_Stopped = 7,           // stopped by the user
    kExit_Upgrade_Available = 8, // --check: an upgrade is available
    kExit_Usage = 64,            // bad usage (sysexits' EX_USAGE)
};

struct Options {
    bool help = false;
    bool version = false;
    bool list = false;              // list the FTDI adapters and exit
    bool cli = false;               // no window: the run on standard output
    bool json = false;              // with cli: one JSON object a line
    bool check = false;             // with cli: read and decide, change nothing
    bool all = false;               // reprogram every processor its gates allow
    bool keepLatencyTimer = false;  // leave the adapter's latency timer alone
    bool fast = false;              // replies complete on their frame, 1.75 ms between frames
    bool trace = false;             // every byte sent and received into the run log
    bool verify = false;            // after the restart, read every processor back
    QString port;                   // this serial device instead of the scan list
    QString serial;                 // the FTDI adapter with this USB serial number
    QString unitLabel;              // the unit's label in the journal (a barcode)
    bool station = false;           // upgrade every unit plugged into an allowed adapter
    QStringList stationPorts;       // with station: the adapters allowed (globs)
    bool journal = false;           // print the journal and exit
    bool csv = false;               // with journal: CSV instead of lines
    QString since;                  // with journal: rows from this UTC day on (YYYY-MM-DD)
    bool forward = false;           // with journal: one forwarding pass to the journal server
    // The plant's journal server (a libpq connection string): --journal-server,
    // else ORVANE_JOURNAL_SERVER; `serverGiven` when the option named it.
    QString journalServer;
    bool serverGiven = false;
    // Why ORVANE_JOURNAL_SERVER cannot be used (then journalServer is empty).
    QString serverWarning;
};

struct Parsed {
    Options options;
    QString error;  // empty when the arguments were good
};

// Parses the arguments (the program name first, as in argv).
Parsed Parse(const QStringList& arguments);

// The --help text: usage, every option, every exit code.
QString Help_Text();

// The --version text: the program's version (from its version block) and the
// versions of the three images the package carries.
QString Version_Text();

// The FTDI adapters the registry lists, as the scan sees them: each one's
// registry identifier ("ttyUSB0") and port name ("COM1"). Nullopt when the
// registry cannot be read, with the reason in `why`.
struct Listed_Adapter {
    std::string identifier;
    std::string port;
};
std::optional<std::vector<Listed_Adapter>> Ftdi_Adapters(QString* why = nullptr);

// The --list output: one line (or JSON object) per FTDI adapter; nullopt
// when the adapters cannot be listed, with the reason in `why`.
std::optional<QString> Adapter_List(bool json, QString* why = nullptr);

// A firmware version for scripts: "v2.30" for 230, with a point whatever the
// locale.
QString Plain_Version(std::uint16_t hundredths);

// An adapter's facts as the --list and the run's adapter event give them:
// port, path, manufacturer, serial, latency_timer (null where unknown). The
// manufacturer and serial number come from the registry entry `identifier`
// ("ttyUSB0"; empty for a device that is no USB adapter). A network port
// adds the round trip measured at its connect (round_trip_ms).
QJsonObject Adapter_Object(const QString& port, const QString& path, const std::string& identifier,
                           std::optional<int> latencyTimer, std::optional<double> roundTripMs = std::nullopt);

// The one port a run tries instead of the scan list: the name it opens
// (a COM name, a device path or a network URL) and the name its log lines
// give it (a USB adapter's COM name, otherwise the path or URL as given).
struct Port_Target {
    QString Port;
    QString Name;
};
// Why --port or --serial names nothing a run can open: the message, and
// the exit code (bad usage for a port number past what the port numbering
// holds, no unit for a path that does not exist or a serial number no
// adapter has).
struct Target_Error {
    QString Message;
    int Code = kExit_No_Unit;
};
// The port that --port or --serial names (nullopt with neither, or with
// `error` set). Every path opens exactly as named; a USB adapter's (also
// through a by-id link) goes by its COM number in the log.
std::optional<Port_Target> Choose_Target(const Options& options, std::optional<Target_Error>* error);

// Where the program's output goes: standard output and standard error, or
// files a test reads back.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// Writes `text` in the locale's encoding and flushes: a script reading the
// output sees each line as it happens. Returns 0, or the error of a write
// that failed (EPIPE for a closed pipe, EIO after a hang-up).
int Put(std::FILE* to, const QString& text);

// One run event as --cli prints it: JSON, or a line of text (messages go to
// standard error). Returns 0, or the error of the first write that failed.
int Print_Event(const QJsonObject& event, bool json, const Streams& io = {});
// The event as text (lines without the last line break), as the command line
// prints it and the run log keeps it; empty for an event that has none.
QString Event_Text(const QJsonObject& event);
// A device's text (a USB serial number or maker a device chose) for a
// terminal or a log: control characters as \xNN, so none reaches the
// terminal.
QString Printable(const QString& text);

}  // namespace cli
