/*
 * Parses and checks the command-line options, builds the help and version texts, lists the FTDI
 * adapters, turns --serial or --port into the port to open, and writes run events out as text or
 * JSON lines. Parse and Help_Text both build their parser through Add_Options from the same option
 * objects, so the help lists exactly what Parse accepts. For --port, Choose_Target hands the
 * platform a port resolver that answers the chosen COM name with the given device path, so a
 * lookup of that name made after it runs gets the path. Event_Text and Print_Event read the fields
 * of the events a run emits.
 */
#include "app/command_line.h"

#include "app/util/gen_lib.h"
#include "firmware/package.h"
#include "platform/device_registry.h"
#include "platform/latency_timer.h"
#include "platform/serial_port.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

namespace cli {
namespace {

const QCommandLineOption kHelp(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                               QStringLiteral("Show this help and exit."));
const QCommandLineOption kVersion(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                  QStringLiteral("Show the program's version and the firmware it carries, and exit."));
const QCommandLineOption kList(QStringLiteral("list"),
                               QStringLiteral("List the FTDI adapters (port, device, USB serial number, latency "
                                              "timer) and exit."));
const QCommandLineOption kPort(QStringLiteral("port"),
                               QStringLiteral("Use this serial device instead of scanning the adapters (by-id and "
                                              "by-path links work)."),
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

const QCommandLineOption kFast(QStringLiteral("fast"),
                               QStringLiteral("Faster turnaround: take each reply as soon as it is whole instead of "
                                              "after 10 ms of silence, and leave 1.75 ms between frames. If a run "
                                              "fails with --fast, run it again without it."));
const QCommandLineOption kTrace(QStringLiteral("trace"),
                                QStringLiteral("Write every byte sent and received, with its time and a reading of "
                                               "the frame, into the run log."));

void Add_Options(QCommandLineParser& p)
{
    // In this mode a single-dash word is a long option: -port works as --port and -help as --help,
    // instead of being read as one-letter options run together.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p.addOptions({kHelp, kVersion, kList, kPort, kSerial, kCli, kJson, kCheck, kAll, kKeepLatency, kFast, kTrace});
}

// v2.30 for 230, with a point whatever the locale: scripts read it.
QString Plain_Version(std::uint16_t hundredths)
{
    // 5 gives "v0.05" and 1207 gives "v12.07": the hundredths are padded to two digits with '0',
    // and plain integer arg does not use the locale's separators.
    return QStringLiteral("v%1.%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

}  // namespace

Parsed Parse(const QStringList& arguments)
{
    QCommandLineParser p;
    Add_Options(p);
    Parsed r;
    // A parse error, such as an unknown option or an option missing its value, comes back with the
    // options left at their defaults.
    if (!p.parse(arguments)) {
        r.error = p.errorText();
        return r;
    }
    // Only the first positional argument is named in the error.
    if (!p.positionalArguments().isEmpty()) {
        r.error = QStringLiteral("Unexpected argument '%1'.").arg(p.positionalArguments().front());
        return r;
    }
    // The options are filled whatever the checks below find, and each failing check overwrites
    // r.error, so the last rule broken is the one reported: "--check --all" without --cli reports
    // the exclusion, not the missing --cli.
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
    o.port = p.value(kPort);
    o.serial = p.value(kSerial);
    // Given twice, p.value above holds the last one; the error names the option by its first name,
    // "port" or "serial".
    for (const QCommandLineOption* once : {&kPort, &kSerial}) {
        if (p.values(*once).size() > 1) r.error = QStringLiteral("--%1 given twice.").arg(once->names().front());
    }
    // An empty value, as in --port "", counts as set but is refused here.
    if (p.isSet(kPort) && o.port.isEmpty()) r.error = QStringLiteral("--port needs a device path.");
    if (p.isSet(kSerial) && o.serial.isEmpty()) r.error = QStringLiteral("--serial needs a serial number.");
    if (!o.port.isEmpty() && !o.serial.isEmpty()) r.error = QStringLiteral("--port and --serial exclude each other.");
    // --json may also go with --list; --check with --list passes this rule but is caught by the
    // --list rule below. With both --json and --check set, the error names --json.
    if ((o.json || o.check) && !o.cli && !o.list)
        r.error = QStringLiteral("--%1 needs --cli.").arg(o.json ? QStringLiteral("json") : QStringLiteral("check"));
    if (o.check && o.all) r.error = QStringLiteral("--check and --all exclude each other.");
    // --list is refused with any option that shapes a run or picks a port; --json is the one it
    // may be given with.
    if (o.list && (o.cli || o.check || o.all || o.fast || o.trace || !o.port.isEmpty() || !o.serial.isEmpty()))
        r.error = QStringLiteral("--list takes no other option but --json.");
    return r;
}

QString Help_Text()
{
    QCommandLineParser p;
    Add_Options(p);
    p.setApplicationDescription(QStringLiteral("Orvane Firmware Updater: finds an Orvane on a USB serial adapter and "
                                               "reprograms its processors."));
    QString text = p.helpText();
    // Qt names the program after the application object, which does not
    // exist yet (and in another program's process is that program): the
    // usage line names ours.
    text = QStringLiteral("Usage: orvane-updater [options]") + text.mid(text.indexOf(QLatin1Char('\n')));
    // The exit codes here are literal text and are not read from the cli::kExit_ constants the run
    // finishes with.
    text += QStringLiteral(
        "\nExit codes:\n"
        "  0   upgraded and the restart confirmed, or already up to date (--check: up to date)\n"
        "  1   the firmware package lacks an image for a product it lists\n"
        "  2   the firmware package is damaged\n"
        "  3   the upgrade failed: the marked line says where\n"
        "  4   no unit found\n"
        "  5   a unit this package cannot upgrade (another make, incompatible, product mismatch,\n"
        "      firmware too old)\n"
        "  6   upgraded, but a processor too old for the package was left out\n"
        "  7   stopped by the user (Ctrl-C twice during an upgrade, once before it)\n"
        "  8   --check: an upgrade is available\n"
        "  64  bad usage\n");
    return text;
}

QString Version_Text()
{
    // Read_Version_Info fills Version_Info, so it runs before entry 2 is read.
    Read_Version_Info();
    QString text = QStringLiteral("orvane-updater %1\n").arg(Version_Info[2]);
    // Each processor is read from the package by its resource names KX_NUM_n and FW_VER_n, n
    // running 1 to 3; a missing resource costs only that processor's line, e.g. "HMI missing from
    // the package", and the others still print.
    const firmware::Package pkg;
    const char* const names[] = {"CPU-1", "CPU-2", "HMI"};
    for (int n = 1; n <= 3; ++n) {
        try {
            // CPU-1's model is loaded too, so a Missing_Resource for it also makes CPU-1
            // "missing", though only its version is printed.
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

const QString kFtdi = QStringLiteral("FTDI");
// The COM number given to a --port device that is no USB adapter: above the
// 32 the scan's fallback looks at, so it names nothing else.
constexpr int kOther_Port_Number = 256;

QJsonValue Text_Or_Null(const std::optional<std::string>& s)
{
    return s ? QJsonValue(QString::fromStdString(*s)) : QJsonValue(QJsonValue::Null);
}

// A number is printed as an integer and any other value as its string, so a null model or version
// reads "unknown".
QString Or_Unknown(const QJsonValue& v)
{
    if (v.isNull() || v.isUndefined()) return QStringLiteral("unknown");
    return v.isDouble() ? QString::number(v.toInt()) : v.toString();
}

}  // namespace

// The text goes out in the local 8-bit encoding and is flushed at once, so lines written to
// standard output and standard error keep their order when both reach one terminal.
void Put(std::FILE* to, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
}

QString Adapter_List(bool json)
{
    QString out;
    const auto ids = platform::Serial_Device_Identifiers();
    // No identifier list at all is taken as no adapters, which gives an empty result.
    for (const std::string& id : ids.value_or(std::vector<std::string>{})) {
        const auto mfg = platform::Device_Manufacturer(id);
        const auto port = platform::Device_Port_Name(id);
        // Only devices with a port name and "FTDI" somewhere in their manufacturer are listed;
        // their serial number and latency timer may still be unknown.
        if (!port || !mfg || !QString::fromStdString(*mfg).contains(kFtdi)) continue;
        const auto serial = platform::Device_Serial_Number(id);
        const auto latency = platform::Read_Latency_Timer(id);
        const QString path = QString::fromStdString(platform::Com_Device_Path(*port));
        if (json) {
            const QJsonObject o{{"port", QString::fromStdString(*port)},
                                {"path", path},
                                {"manufacturer", QString::fromStdString(*mfg)},
                                {"serial", Text_Or_Null(serial)},
                                {"latency_timer", latency ? QJsonValue(*latency) : QJsonValue(QJsonValue::Null)}};
            // One compact JSON object per line, with null for an unknown serial number or latency
            // timer.
            out += QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
        } else {
            // Tab-separated port, path, serial number and latency timer, with "-" for what is
            // unknown; a latency timer of 1 reads "1 ms".
            out += QStringLiteral("%1\t%2\t%3\t%4\n")
                       .arg(QString::fromStdString(*port), path,
                            serial ? QString::fromStdString(*serial) : QStringLiteral("-"),
                            latency ? QStringLiteral("%1 ms").arg(*latency) : QStringLiteral("-"));
        }
    }
    return out;
}

std::optional<Port_Target> Choose_Target(const Options& options, QString* error)
{
    // --serial is tried first, and Parse keeps it apart from --port. The first FTDI adapter with
    // that serial number is taken, under its own COM name and number.
    if (!options.serial.isEmpty()) {
        for (const std::string& id : platform::Serial_Device_Identifiers().value_or(std::vector<std::string>{})) {
            const auto port = platform::Device_Port_Name(id);
            const QString mfg = QString::fromStdString(platform::Device_Manufacturer(id).value_or(std::string()));
            if (port && mfg.contains(kFtdi) &&
                platform::Device_Serial_Number(id) == options.serial.toStdString()) {
                return Port_Target{static_cast<int>(platform::PortNumberOf(*port)), QString::fromStdString(*port)};
            }
        }
        if (error)
            *error = QStringLiteral("No FTDI adapter with the USB serial number %1 is plugged in.\n"
                                    "Run 'orvane-updater --list' to see the adapters.")
                         .arg(options.serial);
        return std::nullopt;
    }
    // With neither option there is no target and error is left as it was, which is how this case
    // differs from a --serial that matched nothing.
    if (options.port.isEmpty()) return std::nullopt;
    const std::string path = options.port.toStdString();
    const std::string id = platform::Usb_Tty_Of(path);
    if (!id.empty()) {
        // substr(6) skips "ttyUSB": "ttyUSB3" gives 3 + 1 = 4, so the name is "COM4".
        const int n = std::stoi(id.substr(6)) + 1;  // ttyUSB<N> is COM<N+1>
        // The adapter's own device node, under the device root like the scan's.
        const std::string portName = "COM" + std::to_string(n);
        // Both "COM4" and "\\.\COM4" resolve to the given path; every other name goes to
        // DefaultPortPath as usual.
        platform::SetPortResolver([path, portName](std::string_view name) {
            return name == portName || name == "\\\\.\\" + portName ? path : platform::DefaultPortPath(name);
        });
        return Port_Target{n, QString::fromStdString(portName)};
    }
    // The match is by port number, so any name whose number is kOther_Port_Number resolves to the
    // given path.
    platform::SetPortResolver([path](std::string_view name) {
        return platform::PortNumberOf(name) == static_cast<unsigned>(kOther_Port_Number) ? path
                                                                                          : platform::DefaultPortPath(name);
    });
    return Port_Target{kOther_Port_Number, options.port};
}

QString Event_Text(const QJsonObject& e)
{
    // Each event kind has its own wording; a kind not handled below gives an empty text.
    const QString kind = e.value(QStringLiteral("event")).toString();
    if (kind == QStringLiteral("scan")) return QStringLiteral("scan: %1").arg(e.value(QStringLiteral("line")).toString());
    if (kind == QStringLiteral("line")) {
        return QStringLiteral("list %1: %2")
            .arg(e.value(QStringLiteral("index")).toInt())
            .arg(e.value(QStringLiteral("text")).toString());
    }
    if (kind == QStringLiteral("progress")) {
        return QStringLiteral("list %1: %2%")
            .arg(e.value(QStringLiteral("index")).toInt())
            .arg(e.value(QStringLiteral("percent")).toInt());
    }
    if (kind == QStringLiteral("adapter")) {
        const QJsonValue latency = e.value(QStringLiteral("latency_timer"));
        // Manufacturer and serial number fall back to "unknown", and a null latency timer reads
        // "none".
        return QStringLiteral("adapter: %1 %2 %3 serial %4, latency timer %5")
            .arg(e.value(QStringLiteral("port")).toString(), e.value(QStringLiteral("path")).toString(),
                 Or_Unknown(e.value(QStringLiteral("manufacturer"))), Or_Unknown(e.value(QStringLiteral("serial"))),
                 latency.isNull() ? QStringLiteral("none") : QStringLiteral("%1 ms").arg(latency.toInt()));
    }
    if (kind == QStringLiteral("versions")) {
        QStringList lines;
        // One line per processor; one whose model and version are null, as for a processor that
        // did not answer, shows "KXunknown unknown".
        for (const QJsonValue& p : e.value(QStringLiteral("processors")).toArray()) {
            const QJsonObject o = p.toObject();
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
        // The duration shows one decimal, so 83.456 reads "83.5 s"; a "log" field, when present,
        // adds a second line.
        QString text = QStringLiteral("result: %1 (exit code %2) after %3 s")
                           .arg(e.value(QStringLiteral("outcome")).toString())
                           .arg(e.value(QStringLiteral("exit_code")).toInt())
                           .arg(e.value(QStringLiteral("duration")).toDouble(), 0, 'f', 1);
        if (e.contains(QStringLiteral("log"))) text += QStringLiteral("\nlog: ") + e.value(QStringLiteral("log")).toString();
        return text;
    }
    return {};
}

// In JSON mode every event, progress included, goes to standard output as one line, and a
// message's text is also written plainly to standard error; in text mode messages go to standard
// error and the rest to standard output.
void Print_Event(const QJsonObject& e, bool json, const Streams& io)
{
    const QString kind = e.value(QStringLiteral("event")).toString();
    if (json) {
        Put(io.out, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        if (kind == QStringLiteral("message")) Put(io.err, e.value(QStringLiteral("text")).toString() + QLatin1Char('\n'));
        return;
    }
    // Progress stays in the JSON and the log: a line per percent would drown the rest.
    if (kind == QStringLiteral("progress")) return;
    const QString text = Event_Text(e);
    // An event kind Event_Text does not handle gives no text, so nothing is printed for it.
    if (!text.isEmpty()) Put(kind == QStringLiteral("message") ? io.err : io.out, text + QLatin1Char('\n'));
}

}  // namespace cli
