#pragma once
// The machine's own share of an event-loop stall: a thread that does nothing
// but wake every 10 ms (sleeping in poll()), with every gap between its
// wake-ups kept. A gap the updater's probe sees while this thread sees one
// as long was the scheduler's, not the updater's.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class Idle_Probe {
public:
    Idle_Probe();  // starts ticking; throws std::system_error when it cannot
    ~Idle_Probe();
    Idle_Probe(const Idle_Probe&) = delete;
    Idle_Probe& operator=(const Idle_Probe&) = delete;

    struct Gap {
        double endS = 0;  // steady clock, seconds
        double ms = 0;
    };

    // Ends the ticking; safe to call more than once.
    void Stop();
    Gap Longest() const;
    // The longest gap that overlaps [fromS, toS] of the steady clock.
    Gap Longest_Overlapping(double fromS, double toS) const;
    // How late a sleeping thread wakes on this machine now: the mean gap
    // less the 10 ms asked for.
    double Mean_Lateness_Ms() const;

private:
    void Run();

    int stopFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<Gap> gaps_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace bench
