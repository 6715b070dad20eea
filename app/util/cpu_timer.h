#pragma once
// Interval timer for single exchanges with the unit: the time since the
// last start, and the longest and shortest interval since the last reset.
// Counts are nanoseconds of the monotonic clock.

#include <cstdint>

void CPU_Timer_Init();
void CPU_Timer_Start();
// Longest := 0; shortest := 2147483647 counts (the 32-bit maximum, as the
// unit's tools have always reset it).
void CPU_Timer_Reset();
// Seconds since the last start; updates the longest and shortest interval.
// The start is kept: repeated calls measure from the same start.
float CPU_Timer_Elapsed();
float CPU_Timer_Max();
float CPU_Timer_Min();
