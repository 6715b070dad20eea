#pragma once
// What this machine's line costs, measured with the requests of a run: the
// updater's receive design without the updater (a receive thread that wakes
// on the line and hands what it read to the master's thread through an
// eventfd, after the read interval's silence or, fast, at once; no
// conditions, event loop or window) sends the requests a virtual unit took
// (orvane-demo --record) to a fresh virtual unit (orvane-sim) at the run's
// pace, and times each exchange from its write to the moment the next
// request could follow. Less the wire times, the read interval and the
// adapter's hand-over delays, what is left is the unit's thread, the
// pseudo-terminal and the design's wake-ups on this machine: on a virtual
// machine whose processors halt while the line is silent, a wake-up that
// needs the other processor can come milliseconds late, whatever the
// master's own code is.

#include "bench/sim_process.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Replay_Options {
    std::string simProgram;               // orvane-sim
    std::vector<std::string> simOptions;  // the measured run's unit
    unsigned baud = 115200;
    // The faster turnaround: each read handed on at once, the next request
    // a frame gap (1.75 ms) after the last byte read. Otherwise the design's
    // pace: a reply handed on after the read interval's silence, the next
    // request at once.
    bool fast = false;
};

struct Line_Latency {
    double ms = 0;             // above wire times, read intervals and the adapter's hand-overs, in all
    unsigned exchanges = 0;    // answered exchanges timed
    Sim_Report report;         // the replaying unit's
};

// Replays the record at `recordPath`; nullopt (with the reason on standard
// error) when the record cannot be read or a reply differs in length from
// the run's: then the unit did not follow the run and nothing was measured.
std::optional<Line_Latency> Replay_Line(const std::string& recordPath, const Replay_Options& options);

}  // namespace bench
