/*
 * Turns the updater's arguments into an Options value and rejects combinations that cannot run
 * together. It also builds the help and version texts, lists the serial adapters, resolves --port
 * or --serial into one port to open, and prints run events as text or JSON. Parse registers the
 * options, reads each one into Options, then runs its own checks and Door_Error's; the first error
 * stops nothing, so later checks can replace an earlier message. Ftdi_Adapters feeds both
 * Adapter_List and Choose_Target. Every write goes through Put, which flushes and reports the
 * write's error code to the caller.
 */
#include "app/cli/command_line.h"

#include "app/records/forward.h"
#include "app/records/forwarder.h"
#include "app/util/gen_lib.h"
#include "firmware/package.h"
#include "platform/device_registry.h"
#include "platform/latency_timer.h"
#include "platform/net/network_port.h"
#include "platform/serial_port.h"

#include <QCommandLineParser>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace cli {
namespace {

// Each option below is a file-level constant so that Parse and Help_Text register the same set
// through Add_Options, and isSet and value can name them.
const QCommandLineOption kHelp(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                               QStringLiteral("Show this help and exit."));
const QCommandLineOption kVersion(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                  QStringLiteral("Show the program's version and the firmware it carries, and exit."));
const QCommandLineOption kList(QStringLiteral("list"),
                               QStringLiteral("List the FTDI adapters (port, device, USB serial number, latency "
                                              "timer) and exit."));
const QCommandLineOption kPort(QStringLiteral("port"),
                               QStringLiteral("Use this serial device instead of scanning the adapters (by-id and "
                                              "by-path links work; on Windows COMn), or a unit on a network: "
                                              "socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (RFC 2217)."),
                               QStringLiteral("path"));
const QCommandLineOption kSerial(QStringLiteral("serial"),
                                 QStringLiteral("Use the FTDI adapter with this USB serial number."),
                                 QStringLiteral("number"));
const QCommandLineOption kCli(QStringLiteral("cli"),
                              QStringLiteral("Run without a window: connect, read the versions, upgrade what needs "
                                             "it and end; lines on standard output, messages on standard error."));
const QCommandLineOption kJson(QStringLiteral("json"),
                               QStringLiteral("With --cli: one JSON object a line on standard output."));
const QCommandLineOption kCheck(QStringLiteral("check"),
                                QStringLiteral("With --cli: read the versions and tell by the exit code whether an "
                                               "upgrade is available; change nothing."));
const QCommandLineOption kAll(QStringLiteral("all"),
                              QStringLiteral("Reprogram every processor that can be upgraded, up to date or not."));
const QCommandLineOption kKeepLatency(QStringLiteral("keep-latency-timer"),
                                      QStringLiteral("Leave the FTDI adapter's latency timer as it is (by default "
                                                     "the updater lowers it to 1 ms)."));

// Only sets a flag here; the 10 ms and 1.75 ms timings in the help text are applied where the run
// reads Options.fast.
const QCommandLineOption kFast(QStringLiteral("fast"),
                               QStringLiteral("Faster turnaround: take each reply as soon as it is whole instead of "
                                              "after 10 ms of silence, and leave 1.75 ms between frames. If a run "
                                              "fails with --fast, run it again without it."));
const QCommandLineOption kVerify(QStringLiteral("verify"),
                                 QStringLiteral("After the unit's restart, wait for it to answer again and read every "
                                                "processor's model and version back; a processor that does not report "
                                                "what it was given fails the run."));
const QCommandLineOption kTrace(QStringLiteral("trace"),
                                QStringLiteral("Write every byte sent and received, with its time and a reading of "
                                               "the frame, into the run log."));

const QCommandLineOption kUnitLabel(QStringLiteral("unit-label"),
                                    QStringLiteral("The unit's label (its barcode) for the journal."),
                                    QStringLiteral("text"));
const QCommandLineOption kStation(QStringLiteral("station"),
                                  QStringLiteral("Station: upgrade every unit plugged into an allowed adapter, each "
                                                 "read back after its restart, until stopped; with --cli without a "
                                                 "window."));
const QCommandLineOption kStationPorts(QStringLiteral("station-ports"),
                                       QStringLiteral("With --station: the adapters allowed, comma-separated: "
                                                      "/dev/serial/by-path/ links or USB serial numbers, with * and ? "
                                                      "(by default every adapter --list shows)."),
                                       QStringLiteral("list"));
const QCommandLineOption kJournal(QStringLiteral("journal"),
                                  QStringLiteral("Print the journal of every unit attempted, and exit (with --json: "
                                                 "JSON Lines, with --csv: CSV)."));
const QCommandLineOption kCsv(QStringLiteral("csv"), QStringLiteral("With --journal: CSV with a header line."));
const QCommandLineOption kSince(QStringLiteral("since"),
                                QStringLiteral("With --journal: only attempts started on this day (UTC) or later."),
                                QStringLiteral("YYYY-MM-DD"));

// The help text states that the password never comes from here; Parse enforces that through
// records::Server_Problem on both this option and the environment variable.
const QCommandLineOption kJournal_Server(
    QStringLiteral("journal-server"),
    QStringLiteral("The plant's journal server (PostgreSQL), as a libpq connection string: a URI "
                   "(postgresql://orvane_station@records.plant/orvane?sslmode=verify-full) or service=NAME. Rows are "
                   "forwarded there after the run; with --journal the export is read from it. The password comes "
                   "from ~/.pgpass, PGPASSFILE or the service file, never from here. Default: ORVANE_JOURNAL_SERVER."),
    QStringLiteral("conninfo"));
const QCommandLineOption kForward(QStringLiteral("forward"),
                                  QStringLiteral("With --journal: forward the rows the journal server does not have "
                                                 "yet, once, and exit (for a timer or a cron job)."));

void Add_Options(QCommandLineParser& p)
{
    // With this mode a single dash still names a long option, so "-help" is read as "--help" and
    // not as the letters h, e, l and p.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Every option must be listed here to be accepted; one missing from this list makes parse()
    // fail with Qt's "unknown option" text.
    p.addOptions({kHelp, kVersion, kList, kPort, kSerial, kCli, kJson, kCheck, kAll, kKeepLatency, kFast, kTrace, kVerify,
                  kUnitLabel, kStation, kStationPorts, kJournal, kCsv, kSince, kJournal_Server, kForward});
}

// The reason the station's or the journal's options do not go together,
// or empty.
QString Door_Error(const QCommandLineParser& p, const Options& o)
{
    // The station branch returns before any journal or plain-run check; --journal is refused here
    // instead.
    if (o.station) {
        for (const QCommandLineOption* no : {&kPort, &kSerial, &kCheck, &kList, &kUnitLabel, &kJournal}) {
            if (p.isSet(*no)) return QStringLiteral("--station and --%1 exclude each other.").arg(no->names().front());
        }
        // Parse drops empty entries, so "--station-ports ," leaves an empty list and is refused
        // here rather than meaning every adapter.
        if (p.isSet(kStationPorts) && o.stationPorts.isEmpty())
            return QStringLiteral("--station-ports needs a list of adapters.");
        return {};
    }
    // From here on --station is not set.
    if (p.isSet(kStationPorts)) return QStringLiteral("--station-ports needs --station.");
    if (o.journal) {
        if (o.json && o.csv) return QStringLiteral("--json and --csv exclude each other.");
        // A journal export opens no port, so every option that only shapes a run with a unit is
        // refused next to it.
        for (const QCommandLineOption* no : {&kCli, &kList, &kPort, &kSerial, &kCheck, &kAll, &kFast, &kTrace, &kVerify,
                                             &kKeepLatency, &kUnitLabel}) {
            if (p.isSet(*no)) return QStringLiteral("--journal and --%1 exclude each other.").arg(no->names().front());
        }
        // The message names csv when both csv and since are set.
        if (o.forward && (o.csv || p.isSet(kSince)))
            return QStringLiteral("--forward and --%1 exclude each other.").arg(o.csv ? QStringLiteral("csv") : QStringLiteral("since"));
        if (o.forward && o.journalServer.isEmpty())
            return QStringLiteral("--forward needs --journal-server (or ORVANE_JOURNAL_SERVER).");
        if (p.isSet(kSince)) {
            const QDate day = QDate::fromString(o.since, Qt::ISODate);
            // The length check requires exactly ten characters, so a day the parser would accept
            // in some other written form is still refused.
            if (!day.isValid() || o.since.size() != 10) return QStringLiteral("--since needs a day as YYYY-MM-DD.");
        }
        return {};
    }
    // Reached only without --station and --journal, so each journal-only option is refused on its
    // own.
    if (o.forward) return QStringLiteral("--forward needs --journal.");
    if (o.csv) return QStringLiteral("--csv needs --journal.");
    if (p.isSet(kSince)) return QStringLiteral("--since needs --journal.");
    // The label is only recorded for a windowless run.
    if (p.isSet(kUnitLabel) && !o.cli) return QStringLiteral("--unit-label needs --cli.");
    return {};
}

}  // namespace

QString Plain_Version(std::uint16_t hundredths)
{
    // The hundredths are zero-padded to two digits: 230 gives "v2.30" and 205 gives "v2.05"; the
    // point is a literal character, so the locale has no say.
    return QStringLiteral("v%1.%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

Parsed Parse(const QStringList& arguments)
{
    QCommandLineParser p;
    Add_Options(p);
    Parsed r;
    // On a parse failure the Options stay at their defaults and only the error is set.
    if (!p.parse(arguments)) {
        r.error = p.errorText();
        return r;
    }
    if (!p.positionalArguments().isEmpty()) {
        // Only the first stray argument is named.
        r.error = QStringLiteral("Unexpected argument '%1'.").arg(p.positionalArguments().front());
        return r;
    }
    Options& o = r.options;
    o.help = p.isSet(kHelp);
    o.version = p.isSet(kVersion);
    o.list = p.isSet(kList);
    o.cli = p.isSet(kCli);
    o.json = p.isSet(kJson);
    o.check = p.isSet(kCheck);
    o.all = p.isSet(kAll);
    o.keepLatencyTimer = p.isSet(kKeepLatency);
    o.fast = p.isSet(kFast);
    o.trace = p.isSet(kTrace);
    o.verify = p.isSet(kVerify);
    o.port = p.value(kPort);
    o.serial = p.value(kSerial);
    o.unitLabel = p.value(kUnitLabel);
    o.station = p.isSet(kStation);
    // Commas split the list and each entry is trimmed: "a, ,b" gives "a" and "b", and both the
    // empty part and the blank part are dropped.
    for (const QString& entry : p.value(kStationPorts).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!entry.trimmed().isEmpty()) o.stationPorts << entry.trimmed();
    }
    o.journal = p.isSet(kJournal);
    o.csv = p.isSet(kCsv);
    o.since = p.value(kSince);
    o.forward = p.isSet(kForward);
    // serverGiven tells an explicit --journal-server apart from a value taken from the
    // environment.
    o.serverGiven = p.isSet(kJournal_Server);
    if (o.serverGiven) {
        o.journalServer = p.value(kJournal_Server);
        // A password here would stand in the process list and the run log.
        if (const QString why = records::Server_Problem(o.journalServer); !why.isEmpty()) r.error = why + QLatin1Char('.');
    } else if (const QString env = qEnvironmentVariable("ORVANE_JOURNAL_SERVER"); !env.trimmed().isEmpty()) {
        // A rejected environment value is not an error: the run goes on without a server and
        // carries the reason in serverWarning.
        if (const QString why = records::Server_Problem(env); why.isEmpty()) o.journalServer = env;
        else o.serverWarning = QStringLiteral("ORVANE_JOURNAL_SERVER is not used: %1.").arg(why);
    }
    // QCommandLineParser keeps every occurrence; value() returns only the last one, so repeats are
    // caught here.
    for (const QCommandLineOption* once : {&kPort, &kSerial, &kUnitLabel, &kStationPorts, &kSince, &kJournal_Server}) {
        if (p.values(*once).size() > 1) r.error = QStringLiteral("--%1 given twice.").arg(once->names().front());
    }
    // isSet with an empty value catches an explicit empty argument such as --port "".
    if (p.isSet(kPort) && o.port.isEmpty()) r.error = QStringLiteral("--port needs a device path.");
    if (p.isSet(kSerial) && o.serial.isEmpty()) r.error = QStringLiteral("--serial needs a serial number.");
    if (!o.port.isEmpty() && !o.serial.isEmpty()) r.error = QStringLiteral("--port and --serial exclude each other.");
    // Door_Error's verdict returns at once and replaces any message set above; the checks after it
    // apply only when it found nothing.
    if (const QString why = Door_Error(p, o); !why.isEmpty()) {
        r.error = why;
        return r;
    }
    // --json and --check stand alone only with --cli; --json is also accepted with --list and
    // --journal.
    if ((o.json || o.check) && !o.cli && !o.list && !o.journal)
        r.error = QStringLiteral("--%1 needs --cli.").arg(o.json ? QStringLiteral("json") : QStringLiteral("check"));
    if (o.check && o.all) r.error = QStringLiteral("--check and --all exclude each other.");
    if (o.verify && o.check) r.error = QStringLiteral("--check and --verify exclude each other.");
    // Only --json (and options with no bearing on listing) may go with --list.
    if (o.list && (o.cli || o.check || o.all || o.fast || o.trace || o.verify || !o.port.isEmpty() ||
                   !o.serial.isEmpty()))
        r.error = QStringLiteral("--list takes no other option but --json.");
    return r;
}

QString Help_Text()
{
    // A fresh parser built with the same options, so the help lists exactly what Parse accepts.
    QCommandLineParser p;
    Add_Options(p);
    p.setApplicationDescription(QStringLiteral("Orvane Firmware Updater: finds an Orvane on a USB serial adapter and "
                                               "reprograms its processors."));
    QString text = p.helpText();
    // Qt names the program after the application object, which does not
    // exist yet (and in another program's process is that program): the
    // usage line names ours (on Windows the console program, the one that
    // prints it).
#ifdef _WIN32
    const QString program = QStringLiteral("orvane-updater-cli");
#else
    const QString program = QStringLiteral("orvane-updater");
#endif
    // Qt's first line is its own usage line; everything from its first line break on is kept and
    // our usage line is put in front of it.
    text = QStringLiteral("Usage: ") + program + QStringLiteral(" [options]") + text.mid(text.indexOf(QLatin1Char('\n')));
    // These codes mirror the Exit_Code enumeration in the header; a change to either needs the
    // other changed too.
    text += QStringLiteral(
        "\nExit codes:\n"
        "  0   upgraded and the restart confirmed, or already up to date (--check: up to date;\n"
        "      --list: listed, also when no adapter is plugged in)\n"
        "  1   the firmware package lacks an image for a product it lists\n"
        "  2   the firmware package is damaged\n"
        "  3   the upgrade failed: a marked line says where (with --verify also: a processor\n"
        "      did not report what it was given, or the unit did not answer after its restart)\n"
        "  4   no unit found (also: the --port path does not exist, no adapter has the --serial\n"
        "      number, the port cannot be claimed, --list cannot list the adapters, a network\n"
        "      port cannot be reached; a connection lost after the versions were read is 3)\n"
        "  5   a unit this package cannot upgrade (another make, incompatible, product mismatch,\n"
        "      firmware too old; --check: a processor too old for the package)\n"
        "  6   upgraded, but a processor too old for the package was left out\n"
        "  7   stopped by the user (Ctrl-C twice during an upgrade, once before it)\n"
        "  8   --check: an upgrade is available\n"
        "  64  bad usage\n"
        "\nWith --station: 0 every unit taken passed (or none was taken), 3 a unit failed, 7 runs\n"
        "were stopped, 1 or 2 the package (nothing was opened), 64 bad usage.\n"
        "With --journal: 0 printed (also when empty), 4 the journal (or with --journal-server,\n"
        "the server) cannot be read.\n"
        "With --journal --forward (one pass to the journal server; never 0 while rows wait):\n"
        "  0   the server has every row\n"
        "  4   the journal cannot be read\n"
        "  9   rows still wait: the server cannot be reached, or the connection broke\n"
        "  10  the server refused us (password, certificate, a record that needs a newer\n"
        "      updater, no record, no rights); the rows wait\n");
    return text;
}

QString Version_Text()
{
    // Version_Info is filled by this call and read on the next line.
    Read_Version_Info();
    QString text = QStringLiteral("orvane-updater %1\n").arg(Version_Info[2]);
    const firmware::Package pkg;
    // Entries 1 to 3 of the package resources map to these names by index n - 1.
    const char* const names[] = {"CPU-1", "CPU-2", "HMI"};
    for (int n = 1; n <= 3; ++n) {
        try {
            // Load_Resource_Word throws Missing_Resource when a resource is absent; catching per
            // processor lets the other images still be reported.
            const auto kx = firmware::Load_Resource_Word(pkg, QStringLiteral("KX_NUM_%1").arg(n));
            const auto ver = firmware::Load_Resource_Word(pkg, QStringLiteral("FW_VER_%1").arg(n));
            // CPU-1's image is chosen by the unit's model; the package names one version for all.
            text += n == 1 ? QStringLiteral("%1 %2\n").arg(QLatin1String(names[n - 1]), Plain_Version(ver))
                           : QStringLiteral("%1 KX%2 %3\n").arg(QLatin1String(names[n - 1])).arg(kx).arg(Plain_Version(ver));
        } catch (const firmware::Missing_Resource&) {
            text += QStringLiteral("%1 missing from the package\n").arg(QLatin1String(names[n - 1]));
        }
    }
    return text;
}

namespace {

// Matched as a substring of the manufacturer string the registry gives.
const QString kFtdi = QStringLiteral("FTDI");
// The serial component keeps a port's number less one in a byte, up to
// COM256; --port takes COM1 to COM255, a USB adapter's ttyUSB<N> being
// COM<N+1> (ttyUSB0 to ttyUSB254), as its usage texts say.
constexpr unsigned long kMax_Usb_Number = 254;

// A missing value becomes JSON null, not an empty string, so JSON readers can tell unknown from
// empty.
QJsonValue Text_Or_Null(const std::optional<std::string>& s)
{
    return s ? QJsonValue(QString::fromStdString(*s)) : QJsonValue(QJsonValue::Null);
}

QString Or_Unknown(const QJsonValue& v)
{
    if (v.isNull() || v.isUndefined()) return QStringLiteral("unknown");
    // Numbers print as integers, so a model of 12.0 prints as "12"; anything else prints as its
    // string.
    return v.isDouble() ? QString::number(v.toInt()) : v.toString();
}

}  // namespace

int Put(std::FILE* to, const QString& text)
{
    // errno is cleared first so a stale value from an earlier call is not reported for this write.
    errno = 0;
    if (std::fputs(text.toLocal8Bit().constData(), to) >= 0 && std::fflush(to) == 0) return 0;
    // A failure that sets no errno is still reported as non-zero, as EIO.
    const int error = errno != 0 ? errno : EIO;
    // Clearing the stream's error flag lets a later write be attempted and judged on its own.
    std::clearerr(to);
    return error;
}

QJsonObject Adapter_Object(const QString& port, const QString& path, const std::string& identifier,
                           std::optional<int> latencyTimer, std::optional<double> roundTripMs)
{
    // An empty identifier marks a device with no registry entry, such as a network port, whose
    // manufacturer and serial stay null.
    const bool usb = !identifier.empty();
    QJsonObject o{{"port", port},
                  {"path", path},
                  {"manufacturer", usb ? Text_Or_Null(platform::Device_Manufacturer(identifier)) : QJsonValue(QJsonValue::Null)},
                  {"serial", usb ? Text_Or_Null(platform::Device_Serial_Number(identifier)) : QJsonValue(QJsonValue::Null)},
                  {"latency_timer", latencyTimer ? QJsonValue(*latencyTimer) : QJsonValue(QJsonValue::Null)}};
    // To the tenth of a millisecond: a loopback's round trip is a fraction of one.
    if (roundTripMs) o.insert(QStringLiteral("round_trip_ms"), std::round(*roundTripMs * 10.0) / 10.0);
    return o;
}

namespace {

}  // namespace

std::optional<std::vector<Listed_Adapter>> Ftdi_Adapters(QString* why)
{
    std::string reason;
    const auto ids = platform::Serial_Device_Identifiers(&reason);
    // An unreadable registry is told apart from an empty one: the first gives nullopt with a
    // reason, the second an empty list.
    if (!ids) {
        if (why) *why = QString::fromStdString(reason);
        return std::nullopt;
    }
    std::vector<Listed_Adapter> out;
    for (const std::string& id : *ids) {
        const auto port = platform::Device_Port_Name(id);
        const QString mfg = QString::fromStdString(platform::Device_Manufacturer(id).value_or(std::string()));
        // Devices with no port name, or whose manufacturer is unknown (read as empty) or lacks
        // kFtdi, are skipped.
        if (port && mfg.contains(kFtdi)) out.push_back({id, *port});
    }
    return out;
}

std::optional<QString> Adapter_List(bool json, QString* why)
{
    const auto adapters = Ftdi_Adapters(why);
    // The reason, if any, has already been written to why by Ftdi_Adapters.
    if (!adapters) return std::nullopt;
    QString out;
    for (const Listed_Adapter& a : *adapters) {
        const QJsonObject o = Adapter_Object(QString::fromStdString(a.port),
                                             QString::fromStdString(platform::Com_Device_Path(a.port)),
                                             a.identifier, platform::Read_Latency_Timer(a.identifier));
        if (json) {
            // One compact JSON object per line, so each adapter is one JSON Lines record.
            out += QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
        } else {
            const QJsonValue serial = o.value(QStringLiteral("serial"));
            const QJsonValue latency = o.value(QStringLiteral("latency_timer"));
            // Tab-separated port, path, serial and latency; "-" stands for an unknown serial or
            // latency, and the serial goes through Printable because a device chooses it.
            out += QStringLiteral("%1\t%2\t%3\t%4\n")
                       .arg(o.value(QStringLiteral("port")).toString(), o.value(QStringLiteral("path")).toString(),
                            serial.isNull() ? QStringLiteral("-") : Printable(serial.toString()),
                            latency.isNull() ? QStringLiteral("-") : QStringLiteral("%1 ms").arg(latency.toInt()));
        }
    }
    return out;
}

std::optional<Port_Target> Choose_Target(const Options& options, std::optional<Target_Error>* error)
{
    // Sets the error only when the caller passed somewhere to put it, then yields nullopt.
    const auto fail = [error](QString message, int code) -> std::optional<Port_Target> {
        if (error) *error = Target_Error{std::move(message), code};
        return std::nullopt;
    };
    // --serial is looked at first; Parse has already refused it together with --port.
    if (!options.serial.isEmpty()) {
        // An unreadable registry is treated as no adapters, so it ends in the same "no adapter"
        // message and exit code.
        for (const Listed_Adapter& a : Ftdi_Adapters().value_or(std::vector<Listed_Adapter>{})) {
            if (platform::Device_Serial_Number(a.identifier) == options.serial.toStdString())
                return Port_Target{QString::fromStdString(a.port), QString::fromStdString(a.port)};
        }
        return fail(QStringLiteral("No FTDI adapter with the USB serial number %1 is plugged in.\n"
                                   "Run 'orvane-updater --list' to see the adapters.")
                        .arg(options.serial),
                    kExit_No_Unit);
    }
    // Neither option set: nullopt with error untouched, which tells the caller to scan instead.
    if (options.port.isEmpty()) return std::nullopt;
    // A unit on the far side of a network, on either system: the URL is the
    // port's name and path.
    if (platform::Is_Network_Url(options.port.toStdString())) {
        // A URL with a recognised scheme but a malformed host or port is bad usage, not a missing
        // unit.
        if (!platform::Parse_Network_Url(options.port.toStdString()))
            return fail(QStringLiteral("--port %1: write a network port as socket://HOST:PORT or rfc2217://HOST:PORT "
                                       "(an IPv6 address in brackets).")
                            .arg(options.port),
                        kExit_Usage);
        // A network URL is both the name opened and the name logged.
        return Port_Target{options.port, options.port};
    }
    // A USB adapter (also through a by-id or by-path link) goes by its own
    // COM number, ttyUSB<N> being COM<N+1>; anything else by its path.
    // Either way the run opens exactly the path given: a ttyUSB number the
    // port numbering cannot hold is refused, never wrapped onto another
    // adapter.
    const std::string path = options.port.toStdString();
#ifdef _WIN32
    // Windows names its ports itself: COMn or \\.\COMn, opened as named.
    const unsigned number = platform::PortNumberOf(path);
    // COM numbers run from 1 to kMax_Usb_Number + 1, that is COM1 to COM255; 0 stands for a name
    // with no readable number.
    if (number == 0 || number > kMax_Usb_Number + 1)
        return fail(QStringLiteral("--port %1: name a COM port, COM1 to COM%2.").arg(options.port).arg(kMax_Usb_Number + 1),
                    kExit_Usage);
    if (!platform::Com_Port_Exists(path))
        return fail(QStringLiteral("--port %1: no such port. Check the name, or run 'orvane-updater-cli --list' to "
                                   "see the adapters.")
                        .arg(options.port),
                    kExit_No_Unit);
    // Both names are rebuilt as "COMn", so a name given as \\.\COM3 opens and logs as COM3.
    return Port_Target{QStringLiteral("COM%1").arg(number), QStringLiteral("COM%1").arg(number)};
#else
    // An empty result means the path does not lead to a USB tty; such a device keeps its path as
    // its logged name.
    const std::string id = platform::Usb_Tty_Of(path);
    unsigned long n = 0;
    if (!id.empty()) {
        // Skips the six characters of "ttyUSB", leaving only the adapter's number.
        const std::string_view digits = std::string_view(id).substr(6);
        unsigned long number = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The digits must fill the whole rest of the name and stay within kMax_Usb_Number:
        // "ttyUSB255" and "ttyUSB3a" are both refused as bad usage.
        if (ec != std::errc() || end != digits.data() + digits.size() || number > kMax_Usb_Number)
            return fail(QStringLiteral("--port %1: the updater can open ttyUSB0 to ttyUSB%2 only.")
                            .arg(options.port)
                            .arg(kMax_Usb_Number),
                        kExit_Usage);
        // ttyUSB<N> is logged as COM<N+1>: ttyUSB3 becomes COM4.
        n = number + 1;
    }
    // The existence check comes after the number check, so an out-of-range name is bad usage even
    // when the device is missing; the error_code form keeps a filesystem failure from throwing.
    if (std::error_code ec; !std::filesystem::exists(std::filesystem::path(path), ec))
        return fail(QStringLiteral("--port %1: no such device. Check the path, or run 'orvane-updater --list' to "
                                   "see the adapters.")
                        .arg(options.port),
                    kExit_No_Unit);
    // The path is opened exactly as given, including a by-id or by-path link; only the logged name
    // changes to the COM form.
    return Port_Target{options.port, id.empty() ? options.port : QStringLiteral("COM%1").arg(n)};
#endif
}

QString Printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Control characters, such as a line feed or an escape, are written as \x and two hex
        // digits, so a line feed becomes "\x0a"; every other character passes through unchanged.
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString Event_Text(const QJsonObject& e)
{
    // Each known kind reads its own fields; an absent field prints as empty, or as 0 for numbers.
    const QString kind = e.value(QStringLiteral("event")).toString();
    if (kind == QStringLiteral("scan")) return QStringLiteral("scan: %1").arg(e.value(QStringLiteral("line")).toString());
    if (kind == QStringLiteral("line")) {
        return QStringLiteral("list %1: %2")
            .arg(e.value(QStringLiteral("index")).toInt())
            .arg(e.value(QStringLiteral("text")).toString());
    }
    if (kind == QStringLiteral("adapter")) {
        const QJsonValue latency = e.value(QStringLiteral("latency_timer"));
        // Manufacturer and serial may be null in the event; Or_Unknown turns null into "unknown"
        // before Printable escapes any control characters.
        QString text = QStringLiteral("adapter: %1 %2 %3 serial %4, latency timer %5")
                           .arg(e.value(QStringLiteral("port")).toString(), e.value(QStringLiteral("path")).toString(),
                                Printable(Or_Unknown(e.value(QStringLiteral("manufacturer")))),
                                Printable(Or_Unknown(e.value(QStringLiteral("serial")))),
                                latency.isNull() ? QStringLiteral("none") : QStringLiteral("%1 ms").arg(latency.toInt()));
        // Only network adapters carry a round trip, so the text adds it only when the key holds a
        // number.
        if (const QJsonValue rt = e.value(QStringLiteral("round_trip_ms")); rt.isDouble())
            text += QStringLiteral(", network round trip %1 ms").arg(rt.toDouble());
        return text;
    }
    if (kind == QStringLiteral("versions")) {
        QStringList lines;
        for (const QJsonValue& p : e.value(QStringLiteral("processors")).toArray()) {
            const QJsonObject o = p.toObject();
            // One line per processor, joined without a final line break, as the header says of
            // every event text.
            lines << QStringLiteral("%1: KX%2 %3, package KX%4 %5: %6")
                         .arg(o.value(QStringLiteral("name")).toString(), Or_Unknown(o.value(QStringLiteral("model"))),
                              Or_Unknown(o.value(QStringLiteral("version"))),
                              Or_Unknown(o.value(QStringLiteral("package_model"))),
                              Or_Unknown(o.value(QStringLiteral("package_version"))),
                              o.value(QStringLiteral("decision")).toString());
        }
        return lines.join(QLatin1Char('\n'));
    }
    if (kind == QStringLiteral("message")) return e.value(QStringLiteral("text")).toString();
    if (kind == QStringLiteral("result")) {
        QString text = QStringLiteral("result: %1 (exit code %2) after %3 s")
                           .arg(e.value(QStringLiteral("outcome")).toString())
                           .arg(e.value(QStringLiteral("exit_code")).toInt())
                           .arg(e.value(QStringLiteral("duration")).toDouble(), 0, 'f', 1);
        if (e.contains(QStringLiteral("log"))) text += QStringLiteral("\nlog: ") + e.value(QStringLiteral("log")).toString();
        return text;
    }
    // An unknown kind gives empty text, which Print_Event then skips.
    return {};
}

int Print_Event(const QJsonObject& e, bool json, const Streams& io)
{
    const QString kind = e.value(QStringLiteral("event")).toString();
    if (json) {
        // In JSON mode every event, progress included, goes to standard output.
        int error = Put(io.out, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        // A message is also written as plain text to standard error, so a person watching still
        // sees it while a script parses standard output.
        if (kind == QStringLiteral("message")) {
            const int e2 = Put(io.err, e.value(QStringLiteral("text")).toString() + QLatin1Char('\n'));
            // The error of the standard-output write wins; the standard-error one is reported only
            // when that write succeeded.
            if (error == 0) error = e2;
        }
        return error;
    }
    // Progress stays in the JSON and the log: a line per percent would drown the rest.
    if (kind == QStringLiteral("progress")) return 0;
    const QString text = Event_Text(e);
    if (text.isEmpty()) return 0;
    // Text messages go to standard error and every other printable event goes to standard output.
    return Put(kind == QStringLiteral("message") ? io.err : io.out, text + QLatin1Char('\n'));
}

}  // namespace cli
