// Lowering an FTDI adapter's latency timer on open. The port is a
// pseudo-terminal, which refuses the driver's low-latency request as a
// kernel without the ftdi_sio change would; the timer lives in the fake tree.
#include "platform/latency_timer.h"
#include "sim/adapter_tree.h"

#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace {

std::string Contents(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Latency : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[256];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        tree.Add_Adapter(0, "FTDI", name);
        tree.Add_Adapter(1, "Prolific", name);
    }
    void TearDown() override
    {
        ::close(master);
        ::close(slave);
    }
    void Set(const char* text) { std::ofstream(tree.Latency_Timer_File(0)) << text; }

    sim::Adapter_Tree tree;
    int master = -1, slave = -1;
};

TEST_F(Latency, TheDevicePathNamesItsAdapter)
{
    EXPECT_EQ(platform::Usb_Tty_Of((tree.Root() / "dev/ttyUSB0").string()), "ttyUSB0");
    EXPECT_EQ(platform::Usb_Tty_Of("/dev/pts/3"), "");
    EXPECT_EQ(platform::Read_Latency_Timer("ttyUSB0"), 16);
    EXPECT_EQ(platform::Read_Latency_Timer("ttyUSB1"), std::nullopt);  // not an FTDI chip
    EXPECT_EQ(platform::Read_Latency_Timer("../ttyUSB0"), std::nullopt);
}

TEST_F(Latency, RefusedRequestThenTheFileIsWritten)
{
    const platform::Latency_Timer t = platform::Lower_Latency_Timer(slave, "ttyUSB0");
    EXPECT_FALSE(t.requested);  // a pseudo-terminal has no serial_struct
    EXPECT_TRUE(t.written);
    EXPECT_EQ(t.ms, 1);
    EXPECT_EQ(Contents(tree.Latency_Timer_File(0)).substr(0, 2), "1\n");
}

TEST_F(Latency, ATimerAtOneIsLeftAlone)
{
    Set("1\n");
    const auto before = std::filesystem::last_write_time(tree.Latency_Timer_File(0));
    const platform::Latency_Timer t = platform::Lower_Latency_Timer(slave, "ttyUSB0");
    EXPECT_FALSE(t.requested);
    EXPECT_FALSE(t.written);
    EXPECT_EQ(t.ms, 1);
    EXPECT_EQ(std::filesystem::last_write_time(tree.Latency_Timer_File(0)), before);
}

TEST_F(Latency, NoTimerIsNoFtdiAdapter)
{
    const platform::Latency_Timer t = platform::Lower_Latency_Timer(slave, "ttyUSB1");
    EXPECT_EQ(t.ms, std::nullopt);
    EXPECT_FALSE(t.requested);
    EXPECT_FALSE(t.written);
}

// Root may write any file, so the write is made to fail by the file-size
// limit: a write at offset 0 under a limit of 0 fails with EFBIG.
TEST_F(Latency, AFailedWriteLeavesTheTimerAndSaysSo)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    const platform::Latency_Timer t = platform::Lower_Latency_Timer(slave, "ttyUSB0");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(t.written);
    EXPECT_EQ(t.ms, 16);
    EXPECT_EQ(Contents(tree.Latency_Timer_File(0)), "16\n");
}

}  // namespace
