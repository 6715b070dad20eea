#pragma once
// The virtual unit in a process of its own (`orvane-sim`), as the benchmarks
// run it: started with the caller's options and a report file, its line
// known from its first output line, and its report (the itemised protocol
// floor above all) read back once it has been stopped.

#include "bench/child_process.h"

#include <QTemporaryDir>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// One item of the least time the run could have taken.
struct Floor_Item {
    const char* key;    // as the report names it
    const char* label;  // what it is, for the printed table
    double ms = 0;
};

struct Sim_Report {
    // In the report's order: wire times, processing, read intervals, the
    // prescribed waits, the time-outs of unanswered requests.
    std::vector<Floor_Item> floor;
    std::map<std::string, unsigned> requests;  // by request kind
    unsigned unanswered = 0;
    std::size_t lostReplyBytes = 0;
    std::vector<std::string> violations;
    std::vector<std::string> observations;
    // Per processor slot 1..3 (index 0 unused): its flash equals the
    // package image; nullopt when the unit was given no image.
    std::array<std::optional<bool>, 4> flashMatchesImage{};
    std::array<std::string, 4> mode{};  // "application", "bootloader", "absent"

    double Floor_Ms(const std::string& key) const;
    double Floor_Total_Ms() const;
    unsigned Requests() const;  // of every kind
    unsigned Requests(const std::string& kind) const;
    unsigned Replies() const { return Requests() - unanswered; }
};

// The unit's JSON report (orvane-sim's, or orvane-demo's --report). Throws
// std::runtime_error when it is not a report.
Sim_Report Parse_Report(const QByteArray& json);

class Sim_Process {
public:
    // Starts `program` with `options` and a report file of its own, and waits
    // for the line it serves. Throws std::runtime_error when it does not
    // start or names no line.
    Sim_Process(const std::string& program, std::vector<std::string> options);

    // The pseudo-terminal the updater opens.
    const std::string& Line() const { return line_; }

    // Stops the unit (SIGTERM) and reads its report. Throws
    // std::runtime_error when it failed or wrote no readable report.
    Sim_Report Stop();

private:
    QTemporaryDir dir_;  // holds the report file; declared first, removed last
    std::string reportPath_;
    std::optional<Child_Process> child_;
    std::string line_;
};

// The least time of one 16-register mailbox data block: a 41-byte request
// (slave, function, first register, count, byte count, 32 data bytes, CRC)
// and its 8-byte reply at 10 bit times a byte, then one read interval.
double Long_Data_Block_Floor_Ms(unsigned baud, double readIntervalMs);

// Prints the floor item by item with the total; items listed in `left_out`
// are shown but not counted (waits the benchmark did not make).
// Returns the total counted.
double Print_Floor(const Sim_Report& report, const std::vector<std::string>& left_out = {});

}  // namespace bench
