#pragma once
// What this machine's line costs at the design's pace, measured with the
// requests of a run: a bare master, one thread and nothing else, sends the
// requests a virtual unit took (orvane-demo --record) to a fresh virtual unit
// (orvane-sim), each once the line has been silent for the read interval
// after the reply before, and times each exchange from its write to the end
// of that silence. Less the wire times and the read interval, what is left is
// the unit's thread, the pseudo-terminal and the master's wake-ups on this
// machine: on a virtual machine whose processors halt while the line is
// silent, a wake-up that needs the other processor can come milliseconds
// late, whatever the master is.

#include "bench/sim_process.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Replay_Options {
    std::string simProgram;               // orvane-sim
    std::vector<std::string> simOptions;  // the measured run's unit
    unsigned baud = 115200;
};

struct Line_Latency {
    double ms = 0;             // above wire times and read intervals, in all
    unsigned exchanges = 0;    // answered exchanges timed
    std::vector<double> each;  // each exchange's share, in the record's order
    Sim_Report report;         // the replaying unit's
};

// Replays the record at `recordPath`; nullopt (with the reason on standard
// error) when the record cannot be read or a reply differs in length from
// the run's: then the unit did not follow the run and nothing was measured.
std::optional<Line_Latency> Replay_Line(const std::string& recordPath, const Replay_Options& options);

}  // namespace bench
