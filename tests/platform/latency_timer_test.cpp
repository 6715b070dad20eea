// Lowering an FTDI adapter's latency timer on open, and giving it back. The
// port is a pseudo-terminal, which refuses the driver's low-latency request
// as a kernel without the ftdi_sio change would; the timer lives in the fake
// tree.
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

// Root may write any file, so a write is made to fail by the file-size
// limit while it lives: a write at offset 0 under a limit of 0 fails with
// EFBIG.
class No_Writes {
public:
    No_Writes()
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~No_Writes()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    No_Writes(const No_Writes&) = delete;
    No_Writes& operator=(const No_Writes&) = delete;

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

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

// Lowered on open, then given back: the file's whole content after each
// step. The fake file is written in place as sysfs is, so a shorter value
// leaves the rest of a longer one behind its newline: "1\n" over "16\n"
// reads "1\n\n", and any write over "01\n" (which reads as 1) shows.
TEST_F(Latency, LoweredAndGivenBack)
{
    struct Case {
        const char* name;
        const char* adapter;
        const char* found;  // the file before
        bool writesFail;
        std::optional<int> ms;  // in force after lowering
        bool written;
        const char* lowered;   // the file after lowering ("": there is none)
        const char* restored;  // ... and after giving it back
    };
    const Case cases[] = {
        {"the request refused, then the file written", "ttyUSB0", "16\n", false, 1, true, "1\n\n", "16\n"},
        {"another value found is the one given back", "ttyUSB0", "8\n", false, 1, true, "1\n", "8\n"},
        {"a timer at 1 is never written", "ttyUSB0", "01\n", false, 1, false, "01\n", "01\n"},
        {"a failed write leaves the timer and says so", "ttyUSB0", "16\n", true, 16, false, "16\n", "16\n"},
        {"no timer is no FTDI adapter", "ttyUSB1", "16\n", false, std::nullopt, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Set(c.found);
        const auto file = tree.Root() / "sys/class/tty" / c.adapter / "device/latency_timer";
        platform::Latency_Timer t;
        {
            std::optional<No_Writes> noWrites;
            if (c.writesFail) noWrites.emplace();
            t = platform::Lower_Latency_Timer(slave, c.adapter);
        }
        EXPECT_FALSE(t.requested);  // a pseudo-terminal has no serial_struct
        EXPECT_EQ(t.written, c.written);
        EXPECT_EQ(t.ms, c.ms);
        EXPECT_EQ(Contents(file), c.lowered);
        platform::Restore_Latency_Timer(slave, c.adapter, t);
        EXPECT_EQ(Contents(file), c.restored);
    }
}

}  // namespace
