#pragma once
// A program the benchmarks run beside themselves (the virtual unit, the
// demo): started with posix_spawn, its standard output read line by line
// through a pipe when asked for, and its resource usage collected when it
// ends. The object owns the process: whatever path leaves the benchmark, the
// destructor stops it (SIGTERM, SIGKILL after a grace period) and reaps it.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Child_Exit {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int code = -1;        // exit status, or the signal number
    rusage usage{};       // the child's CPU times and peak resident set
    double wallS = 0;     // from the spawn to the end

    double CpuS() const;        // user + system
    double PeakRssMiB() const;  // ru_maxrss
};

class Child_Process {
public:
    // Starts `program` with `args`. With `captureOutput` its standard output
    // comes to ReadLine; otherwise it shares ours. Throws std::system_error
    // when the program cannot be started.
    Child_Process(const std::string& program, const std::vector<std::string>& args, bool captureOutput);
    ~Child_Process();
    Child_Process(const Child_Process&) = delete;
    Child_Process& operator=(const Child_Process&) = delete;

    // The next line of its output without the newline, waiting in poll() for
    // at most `timeout`; nullopt at the end of its output or on time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

    // Waits in poll() for the child to end by itself, for at most `timeout`;
    // nullopt when it is still running.
    std::optional<Child_Exit> Wait(std::chrono::milliseconds timeout);

    // Asks it to end with SIGTERM and waits; SIGKILL after `grace`.
    Child_Exit Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

    pid_t Pid() const { return pid_; }

private:
    Child_Exit Reap();

    pid_t pid_ = -1;
    int pidFd_ = -1;   // readable once the child has ended
    int outFd_ = -1;   // the read end of its standard output, or -1
    std::string pending_;
    std::chrono::steady_clock::time_point started_;
    std::optional<Child_Exit> exit_;
};

}  // namespace bench
