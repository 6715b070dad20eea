/*
 * Runs the virtual unit as a child process and reads its JSON report back. The constructor adds a
 * report path inside its own temporary folder to the caller's options, starts the child, and takes
 * the line from the child's first output line, "PTY <path>". Stop ends the child, requires a zero
 * exit status, and passes the file to Parse_Report. Parse_Report fills a Sim_Report whose floor
 * keeps kFloor_Items' order. The helpers total or look up its items and request counts, and
 * Print_Floor prints the floor and sums the items that are not left out.
 */
#include "bench/sim_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

// The floor items the virtual unit reports, in its order.
constexpr std::array<Floor_Item, 12> kFloor_Items{{
    {"requestWireMs", "requests on the wire"},
    {"replyWireMs", "replies on the wire"},
    {"processingMs", "the unit's processing delay"},
    {"readIntervalMs", "one read interval per reply"},
    {"upgradeModeWaitMs", "150 ms after each upgrade-mode command"},
    {"restartWaitMs", "150 ms after each restart command"},
    {"resetWaitMs", "8 s after each CPU-1 reset"},
    {"bootPollWaitMs", "100 ms per answered boot-mode command"},
    {"streamStartWaitMs", "100 ms before each data stream"},
    {"timeoutMs", "full time-out of each unanswered request"},
    {"adapterMs", "the USB adapter's hand-over delays"},
    {"unitLateMs", "the unit's own lateness past its due times"},
}};

// How long the constructor waits for the child's first output line before it gives up.
constexpr auto kStart_Timeout = std::chrono::seconds(10);

std::vector<std::string> Strings(const QJsonValue& v)
{
    std::vector<std::string> out;
    for (const QJsonValue& s : v.toArray()) out.push_back(s.toString().toStdString());
    return out;
}

}  // namespace

Sim_Report Parse_Report(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (!doc.isObject())
        throw std::runtime_error("the unit's report is no JSON object: " + error.errorString().toStdString());
    const QJsonObject o = doc.object();
    Sim_Report r;
    const QJsonObject floor = o.value(QStringLiteral("floor")).toObject();
    // Each of the twelve items is required: a missing or non-number key throws. `item` is a copy
    // of the table entry, so setting ms leaves the table untouched.
    for (Floor_Item item : kFloor_Items) {
        const QJsonValue v = floor.value(QLatin1String(item.key));
        if (!v.isDouble()) throw std::runtime_error(std::string("the unit's report has no floor item ") + item.key);
        item.ms = v.toDouble();
        r.floor.push_back(item);
    }
    const QJsonObject requests = o.value(QStringLiteral("requests")).toObject();
    // A count that is not an integer in int range comes back from toInt as 0.
    for (auto it = requests.begin(); it != requests.end(); ++it)
        r.requests[it.key().toStdString()] = static_cast<unsigned>(it.value().toInt());
    r.unanswered = static_cast<unsigned>(o.value(QStringLiteral("unanswered")).toInt());
    // Read as a double, so a byte count beyond int range is not turned into 0 as toInt would turn
    // it.
    r.lostReplyBytes = static_cast<std::size_t>(o.value(QStringLiteral("lostReplyBytes")).toDouble());
    r.violations = Strings(o.value(QStringLiteral("violations")));
    r.observations = Strings(o.value(QStringLiteral("observations")));
    for (const QJsonValue& pv : o.value(QStringLiteral("processors")).toArray()) {
        const QJsonObject p = pv.toObject();
        const int slot = p.value(QStringLiteral("slot")).toInt();
        // Slots outside 1..3 are skipped, so index 0 stays empty. A later entry for the same slot
        // overwrites an earlier one.
        if (slot < 1 || slot > 3) continue;
        const auto s = static_cast<std::size_t>(slot);
        const QJsonValue match = p.value(QStringLiteral("flashMatchesImage"));
        // Without a boolean the slot stays nullopt, which the header reads as no image given.
        if (match.isBool()) r.flashMatchesImage[s] = match.toBool();
        r.mode[s] = p.value(QStringLiteral("mode")).toString().toStdString();
    }
    return r;
}


double Sim_Report::Floor_Ms(const std::string& key) const
{
    const auto it = std::find_if(floor.begin(), floor.end(), [&](const Floor_Item& i) { return key == i.key; });
    // An unknown key gives 0.0, the same as an item reported as zero.
    return it == floor.end() ? 0.0 : it->ms;
}

double Sim_Report::Floor_Total_Ms() const
{
    double total = 0;
    for (const Floor_Item& i : floor) total += i.ms;
    return total;
}

unsigned Sim_Report::Requests() const
{
    unsigned n = 0;
    // Replies() subtracts `unanswered` from this total of every kind.
    for (const auto& [kind, count] : requests) n += count;
    return n;
}

unsigned Sim_Report::Requests(const std::string& kind) const
{
    const auto it = requests.find(kind);
    return it == requests.end() ? 0 : it->second;
}

Sim_Process::Sim_Process(const std::string& program, std::vector<std::string> options)
{
    // dir_ is built before this body runs, so a failed folder can only be caught here.
    if (!dir_.isValid()) throw std::runtime_error("no temporary directory for the unit's report");
    reportPath_ = dir_.filePath(QStringLiteral("report.json")).toStdString();
    options.push_back("--report");
    options.push_back(reportPath_);
    // The report option comes last, after the caller's options: {"--baud", "115200"} becomes
    // {"--baud", "115200", "--report", "<dir>/report.json"}.
    child_.emplace(program, options, true);
    const auto first = child_->ReadLine(kStart_Timeout);
    static constexpr std::string_view kPrefix = "PTY ";
    // rfind(prefix, 0) tests for a prefix. A time-out, the end of output or any other first line
    // stops the child and throws with how it ended.
    if (!first || first->rfind(kPrefix, 0) != 0) {
        const Child_Exit e = child_->Stop();
        throw std::runtime_error(program + " named no line (" +
                                 (e.exited ? "exit status " : "signal ") + std::to_string(e.code) + ")");
    }
    // "PTY /dev/pts/7" leaves "/dev/pts/7".
    line_ = first->substr(kPrefix.size());
}

Sim_Report Sim_Process::Stop()
{
    const Child_Exit e = child_->Stop();
    // A non-zero exit or death by a signal throws before the file is opened, even when a report
    // exists.
    if (!e.exited || e.code != 0)
        throw std::runtime_error("the virtual unit ended with " + std::string(e.exited ? "exit status " : "signal ") +
                                 std::to_string(e.code));
    QFile f(QString::fromStdString(reportPath_));
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("the virtual unit wrote no report");
    return Parse_Report(f.readAll());
}

double Long_Data_Block_Floor_Ms(unsigned baud, double readIntervalMs)
{
    constexpr double kRequest_Bytes = 41;
    constexpr double kReply_Bytes = 8;
    // At 115200 baud, 49 bytes × 10 bits = 490 bits, about 4.253 ms; with a 5 ms read interval
    // that gives about 9.253 ms.
    return (kRequest_Bytes + kReply_Bytes) * 10.0 * 1000.0 / baud + readIntervalMs;
}

double Print_Floor(const Sim_Report& report, const std::vector<std::string>& left_out)
{
    double counted = 0;
    std::printf("  %-44s %12s\n", "protocol floor (the virtual unit's report)", "ms");
    for (const Floor_Item& i : report.floor) {
        // Left-out items are still printed with a note, so the returned total can be less than
        // Floor_Total_Ms().
        const bool skip = std::find(left_out.begin(), left_out.end(), i.key) != left_out.end();
        if (!skip) counted += i.ms;
        std::printf("  %-44s %12.1f%s\n", i.label, i.ms, skip ? "  (not made here: left out)" : "");
    }
    std::printf("  %-44s %12.1f\n", "floor counted", counted);
    return counted;
}

}  // namespace bench
