// orvane-sim: runs a virtual unit on a pseudo-terminal until SIGINT or
// SIGTERM, then writes its report as JSON.
//
//   orvane-sim [--report FILE] [--package DIR] [options]
//
// The first line on standard output is "PTY <path>": the port to open.

#include "sim/virtual_unit.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <strings.h>

namespace {

// The usage text goes to standard output for --help and to standard error, after the message, when
// parsing fails.
const char* kUsage =
    "usage: orvane-sim [options]\n"
    "  --report FILE            write the JSON report here when stopped (default: stdout)\n"
    "  --record FILE            write every request taken here when stopped: the pause before it in ms,\n"
    "                           its bytes in hex and its reply's length (what a replaying master sends)\n"
    "  --package DIR            images HFILE_<CPU-1 model>, HFILE_2, HFILE_3 from DIR\n"
    "  --image-cpu1|--image-cpu2|--image-hmi FILE   one image by path\n"
    "  --cpu1|--cpu2|--hmi MODEL:VERSION[:NEWVERSION]  (versions in hundredths)\n"
    "  --range-cpu1|--range-cpu2|--range-hmi START:END (0x.. allowed)\n"
    "  --no-hmi  --bootloader  --cpu2-boot  --hmi-boot\n"
    "  --bl-model N  --bl-version N  --answer-reset\n"
    "  --baud N  --emulate-wire  --delay-ms N  --status-polls N  --read-interval-ms N\n"
    "  --adapter-latency-file FILE  answer through a virtual FTDI adapter whose latency timer this file holds\n"
    "  --fault drop|corrupt|garbage|exception|empty|short|other|late:KIND:N   (repeatable)\n"
    "  --silence-after N  --unplug-after N  --corrupt-cpu2  --corrupt-hmi\n"
    "  --empty-status N  --stuck  --status-faults-from N   (the status read they begin with)\n";

// Base 0 lets std::stoul take a prefix, so "0x10" gives 16. Characters left after the number
// throw, so "12ab" is refused. Text with no number, or one too large for unsigned long, throws
// from stoul itself, and main reports either as a usage error.
unsigned long Number(const std::string& text)
{
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size()) throw std::invalid_argument("not a number: " + text);
    return v;
}

// Splits at every colon and keeps empty fields, so "a::b" gives {"a", "", "b"}. When no colon is
// left, find returns npos and substr takes the rest of the text. Callers check the field count for
// each option.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto colon = text.find(':', from);
        parts.push_back(text.substr(from, colon - from));
        if (colon == std::string::npos) return parts;
        from = colon + 1;
    }
}

// Reads the whole file as raw bytes. An image must be exactly sim::kImageSize bytes, so a short or
// long file stops parsing with an error rather than being padded.
std::vector<std::uint8_t> ReadImage(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != sim::kImageSize)
        throw std::runtime_error(path.string() + " is " + std::to_string(bytes.size()) + " bytes, not 65536");
    return bytes;
}

// Package files are named as resources, which compare without regard to case.
std::filesystem::path PackageFile(const std::filesystem::path& dir, const std::string& name)
{
    // Takes the first directory entry whose file name matches, ignoring case. Directory order is
    // unspecified, so if two names differ only in case, either may be chosen. A missing directory
    // throws from directory_iterator, and main reports that as a usage error.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (::strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0) return entry.path();
    throw std::runtime_error("no " + name + " in " + dir.string());
}

// An empty path means the option was not given. Main uses that to pick standard output for the
// report and to skip writing the record.
struct Parsed {
    sim::UnitOptions options;
    std::string reportPath;
    std::string recordPath;
    std::string packageDir;
};

// Options apply in command-line order, so a later value overrides an earlier one. --image-* files
// are read at once, while package images are read only after the loop, for processors still
// without an image. Every error throws, and main turns it into exit code 2 with the usage text.
Parsed Parse(int argc, char** argv)
{
    Parsed p;
    auto& o = p.options;
    // Maps the option suffix to the processor it configures. An unknown suffix such as
    // "--image-cpu3" throws.
    auto processor = [&o](const std::string& which) -> sim::ProcessorOptions& {
        if (which == "cpu1") return o.cpu1;
        if (which == "cpu2") return o.cpu2;
        if (which == "hmi") return o.hmi;
        throw std::invalid_argument("no processor " + which + " (cpu1, cpu2, hmi)");
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop does not read the value again as
        // an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--report") p.reportPath = value();
        else if (arg == "--record") {
            p.recordPath = value();
            // Turns on request recording in the unit, so the report carries the taken list that
            // main writes to this file.
            o.recordRequests = true;
        }
        else if (arg == "--package") p.packageDir = value();
        else if (arg.rfind("--image-", 0) == 0) processor(arg.substr(8)).image = ReadImage(value());
        else if (arg == "--cpu1" || arg == "--cpu2" || arg == "--hmi") {
            const auto parts = Split(value());
            if (parts.size() < 2 || parts.size() > 3) throw std::invalid_argument(arg + " MODEL:VERSION[:NEW]");
            // Drops the leading "--", so "--cpu2" selects cpu2.
            auto& proc = processor(arg.substr(2));
            // The casts keep only the low 16 bits, so 70000 becomes 4464.
            proc.model = static_cast<std::uint16_t>(Number(parts[0]));
            proc.version = static_cast<std::uint16_t>(Number(parts[1]));
            if (parts.size() == 3) proc.newVersion = static_cast<std::uint16_t>(Number(parts[2]));
        } else if (arg.rfind("--range-", 0) == 0) {
            const auto parts = Split(value());
            if (parts.size() != 2) throw std::invalid_argument(arg + " START:END");
            // "--range-" is also 8 characters long.
            auto& proc = processor(arg.substr(8));
            proc.progStart = static_cast<std::uint32_t>(Number(parts[0]));
            proc.progEnd = static_cast<std::uint32_t>(Number(parts[1]));
        } else if (arg == "--no-hmi") o.hmi.present = false;
        else if (arg == "--bootloader") o.cpu1.startInBootMode = true;
        else if (arg == "--cpu2-boot") o.cpu2.startInBootMode = true;
        else if (arg == "--hmi-boot") o.hmi.startInBootMode = true;
        else if (arg == "--bl-model") o.bootloaderModel = static_cast<std::uint16_t>(Number(value()));
        else if (arg == "--bl-version") o.bootloaderVersion = static_cast<std::uint16_t>(Number(value()));
        else if (arg == "--answer-reset") o.answerReset = true;
        else if (arg == "--baud") o.baud = static_cast<unsigned>(Number(value()));
        else if (arg == "--emulate-wire") o.emulateWire = true;
        else if (arg == "--adapter-latency-file") o.adapterLatencyFile = value();
        else if (arg == "--delay-ms") o.processingDelay = std::chrono::milliseconds(Number(value()));
        else if (arg == "--status-polls") o.statusPolls = static_cast<unsigned>(Number(value()));
        else if (arg == "--read-interval-ms") o.readInterval = std::chrono::milliseconds(Number(value()));
        else if (arg == "--silence-after") o.silenceAfter = static_cast<unsigned>(Number(value()));
        else if (arg == "--unplug-after") o.unplugAfter = static_cast<unsigned>(Number(value()));
        else if (arg == "--corrupt-cpu2") o.cpu2.dataCorrupt = true;
        else if (arg == "--corrupt-hmi") o.hmi.dataCorrupt = true;
        else if (arg == "--empty-status") o.emptyStatusReplies = static_cast<unsigned>(Number(value()));
        else if (arg == "--stuck") o.statusStuck = true;
        else if (arg == "--status-faults-from") o.statusFaultsFrom = static_cast<unsigned>(Number(value()));
        else if (arg == "--fault") {
            const auto parts = Split(value());
            if (parts.size() != 3) throw std::invalid_argument("--fault TYPE:KIND:N");
            sim::Fault f;
            // The fault type comes from the first field, the request kind it hits from the second,
            // and the count N from the third.
            if (parts[0] == "drop") f.type = sim::FaultType::Drop;
            else if (parts[0] == "corrupt") f.type = sim::FaultType::Corrupt;
            else if (parts[0] == "garbage") f.type = sim::FaultType::Garbage;
            else if (parts[0] == "exception") f.type = sim::FaultType::Exception;
            else if (parts[0] == "empty") f.type = sim::FaultType::EmptyFrame;
            else if (parts[0] == "short") f.type = sim::FaultType::ShortFrame;
            else if (parts[0] == "other") f.type = sim::FaultType::OtherReply;
            else if (parts[0] == "late") f.type = sim::FaultType::Late;
            else throw std::invalid_argument("unknown fault " + parts[0]);
            // The name must match one of KindName's short names exactly, for example "bl-write".
            const auto kind = sim::KindFromName(parts[1]);
            if (!kind) throw std::invalid_argument("unknown request kind " + parts[1]);
            f.kind = *kind;
            f.n = static_cast<unsigned>(Number(parts[2]));
            o.faults.push_back(f);
        } else if (arg == "--help" || arg == "-h") {
            // Help exits at once with status 0, so options after it are never checked.
            std::cout << kUsage;
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    // Package files are looked up only after all options are in, so the CPU-1 file name uses the
    // final --cpu1 model wherever that option appears. Model 512, for instance, looks for
    // HFILE_512. The HMI file is skipped after --no-hmi.
    if (!p.packageDir.empty()) {
        const std::filesystem::path dir = p.packageDir;
        if (o.cpu1.image.empty()) o.cpu1.image = ReadImage(PackageFile(dir, "HFILE_" + std::to_string(o.cpu1.model)));
        if (o.cpu2.image.empty()) o.cpu2.image = ReadImage(PackageFile(dir, "HFILE_2"));
        if (o.hmi.image.empty() && o.hmi.present) o.hmi.image = ReadImage(PackageFile(dir, "HFILE_3"));
    }
    return p;
}

}  // namespace

int main(int argc, char** argv)
{
    // Default-constructed so that the result of Parse can be assigned inside the try block.
    Parsed parsed;
    try {
        parsed = Parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "orvane-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }

    // Block the stop signals before the unit's thread exists, so that only
    // sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Threads inherit the signal mask of the thread that creates them, so the unit's thread,
    // created in start, leaves these three signals pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sim::VirtualUnit unit(parsed.options);
    try {
        // If start fails, the program exits with 1 before any PTY line is printed.
        unit.start();
    } catch (const std::exception& e) {
        std::cerr << "orvane-sim: " << e.what() << "\n";
        return 1;
    }
    // std::endl flushes, so a process reading this pipe gets the port path at once.
    std::cout << "PTY " << unit.slavePath() << std::endl;

    int received = 0;
    // Waits until one of SIGINT, SIGTERM or SIGHUP arrives. Which one came is not used.
    sigwait(&stopSignals, &received);
    // The unit is stopped before its report is read.
    unit.stop();

    // The record is written before the JSON report. If it fails, the program returns 1 and no
    // report is written.
    if (!parsed.recordPath.empty()) {
        std::ofstream record(parsed.recordPath);
        record << sim::Taken_Text(unit.report().taken);
        // The stream state is checked after writing, so a file that could not be opened is caught
        // here as well.
        if (!record) {
            std::cerr << "orvane-sim: cannot write " << parsed.recordPath << "\n";
            return 1;
        }
    }
    const std::string json = sim::ToJson(unit.report());
    // With no --report, the JSON follows the PTY line on standard output.
    if (parsed.reportPath.empty()) {
        std::cout << json << std::flush;
        return 0;
    }
    std::ofstream out(parsed.reportPath);
    out << json;
    if (!out) {
        std::cerr << "orvane-sim: cannot write " << parsed.reportPath << "\n";
        return 1;
    }
    return 0;
}
