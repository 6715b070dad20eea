/*
 * Measures intervals in nanosecond counts of the steady clock, using file-scope state. Init sets
 * the counts per second and Start records the start count. Each Elapsed call measures from that
 * start and widens the longest and shortest intervals, which Reset clears and Max and Min convert
 * to seconds.
 */
#include "app/util/cpu_timer.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t frequency = 1;      // counts per second
std::int64_t startCount = 0;
std::int64_t longestInterval = 0;
std::int64_t shortestInterval = 0;  // 0 until the first reset

std::int64_t Counter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void CPU_Timer_Init()
{
    frequency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)).count();
}

void CPU_Timer_Start()
{
    startCount = Counter();
}

void CPU_Timer_Reset()
{
    longestInterval = 0;
    shortestInterval = 2147483647;
}

float CPU_Timer_Elapsed()
{
    const std::int64_t d = Counter() - startCount;
    if (d < shortestInterval) shortestInterval = d;
    if (d > longestInterval) longestInterval = d;
    // For example, d = 2,500,000 counts over 1,000,000,000 counts per second gives 0.0025 s.
    return static_cast<float>(static_cast<double>(d) / static_cast<double>(frequency));
}

float CPU_Timer_Max()
{
    return static_cast<float>(static_cast<double>(longestInterval) / static_cast<double>(frequency));
}

float CPU_Timer_Min()
{
    return static_cast<float>(static_cast<double>(shortestInterval) / static_cast<double>(frequency));
}
