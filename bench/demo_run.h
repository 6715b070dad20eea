#pragma once
// One whole upgrade through orvane-demo with its own virtual unit: the
// demo's wall time as a process, whether it ended in success, and the unit's
// report (what it was sent, its itemised floor).

#include "bench/sim_process.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Demo_Run {
    double wallMs = 0;
    bool succeeded = false;
    Sim_Report report;
};

// Runs `demo --autorun --report FILE` with `options`; nullopt (with the reason
// on standard error) when it hung or wrote no report.
std::optional<Demo_Run> Run_Demo(const std::string& demo, const std::vector<std::string>& options);

// Prints a failed run, a flash that differs from the package and every
// violation the unit recorded; false when there was any.
bool Report_Soundness(const char* what, const Demo_Run& run);

}  // namespace bench
