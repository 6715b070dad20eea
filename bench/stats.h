#pragma once
// Figures the benchmarks share: a series' spread, CPU seconds, milliseconds.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

namespace bench {

struct Spread {
    double median = 0, mean = 0, p99 = 0;
};

inline Spread Spread_Of(std::vector<double> v)
{
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    return {v[v.size() / 2], mean, v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// CPU seconds of the process (every thread) or, with CLOCK_THREAD_CPUTIME_ID,
// of the calling thread.
inline double Cpu_Seconds(clockid_t id = CLOCK_PROCESS_CPUTIME_ID)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace bench
