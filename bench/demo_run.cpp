/*
 * Runs one demo upgrade as a child process that writes a report into a temporary directory, then
 * reads that report back. The demo's output is read only to wait for its end. A hang is bounded by
 * a ten-minute limit plus ten seconds for the process to exit. The same file also provides a
 * shared main for such benchmarks and the check of a run's outcome.
 */
#include "bench/demo_run.h"

#include "bench/child_process.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <exception>

namespace bench {
namespace {

constexpr auto kRun_Limit = std::chrono::minutes(10);  // a run that hangs ends the benchmark

}  // namespace

std::optional<Demo_Run> Run_Demo(const std::string& demo, const std::vector<std::string>& options)
{
    // The directory and its report are removed when this function returns, so the report is read
    // before then.
    QTemporaryDir dir;
    const std::string reportPath = dir.filePath(QStringLiteral("report.json")).toStdString();
    std::vector<std::string> args{"--autorun", "--report", reportPath};
    args.insert(args.end(), options.begin(), options.end());
    // If this function returns early, the destructor stops and reaps the demo.
    Child_Process child(demo, args, true);
    const auto started = std::chrono::steady_clock::now();
    // The lines are discarded; the loop ends at the end of the output or when the remaining time
    // runs out.
    while (child.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(started + kRun_Limit -
                                                                               std::chrono::steady_clock::now()))) {
    }
    const auto ended = child.Wait(std::chrono::seconds(10));
    if (!ended) {
        std::fprintf(stderr, "the demo did not end in time\n");
        return std::nullopt;
    }
    QFile f(QString::fromStdString(reportPath));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the demo wrote no report\n");
        return std::nullopt;
    }
    Demo_Run r;
    // Measured by the child from its spawn, not from `started`.
    r.wallMs = ended->wallS * 1000.0;
    r.report = Parse_Report(f.readAll());
    // A signal or a non-zero exit marks failure, but the report is still returned.
    r.succeeded = ended->exited && ended->code == 0;
    return r;
}

int Demo_Bench_Main(int argc, char** argv, const char* name, const std::string& defaultDemo,
                    int (*run)(const std::string& demo))
{
    std::string demo = defaultDemo;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--demo") == 0 && i + 1 < argc) {
            demo = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--demo PATH]\n", name);
            return 2;
        }
    }
    try {
        return run(demo);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

bool Report_Soundness(const char* what, const Demo_Run& r)
{
    // Every check runs and prints, rather than stopping at the first failure.
    bool ok = r.succeeded;
    if (!r.succeeded) std::printf("FAILED: the %s run did not end in success\n", what);
    for (int slot = 1; slot <= 3; ++slot) {
        if (r.report.flashMatchesImage[static_cast<std::size_t>(slot)] != true) {
            std::printf("FAILED: %s run: slot %d's flash does not hold the package image\n", what, slot);
            ok = false;
        }
    }
    for (const std::string& v : r.report.violations) {
        std::printf("violation (%s run): %s\n", what, v.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace bench
