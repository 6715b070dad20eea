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

// The main of a benchmark that runs the demo: takes [--demo PATH] (default
// `defaultDemo`), runs `run` with it and turns an exception into exit code 1.
int Demo_Bench_Main(int argc, char** argv, const char* name, const std::string& defaultDemo,
                    int (*run)(const std::string& demo));

// Prints a failed run, a flash that differs from the package and every
// violation the unit recorded; false when there was any.
bool Report_Soundness(const char* what, const Demo_Run& run);

}  // namespace bench
