#include "app/util/cpu_timer.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CpuTimer, MinAndMaxAfterAResetFollowTheIntervalsMeasured)
{
    CPU_Timer_Init();
    CPU_Timer_Reset();
    EXPECT_EQ(CPU_Timer_Max(), 0.0f);
    // The reset value of the shortest interval is the 32-bit maximum count.
    EXPECT_NEAR(CPU_Timer_Min(), 2147483647.0 / 1e9, 1e-6);

    CPU_Timer_Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const float first = CPU_Timer_Elapsed();
    EXPECT_GE(first, 0.002f);
    EXPECT_EQ(CPU_Timer_Max(), first);
    EXPECT_EQ(CPU_Timer_Min(), first);

    // The start is kept: a second reading is longer and only raises the max.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const float second = CPU_Timer_Elapsed();
    EXPECT_GT(second, first);
    EXPECT_EQ(CPU_Timer_Max(), second);
    EXPECT_EQ(CPU_Timer_Min(), first);
}

}  // namespace
