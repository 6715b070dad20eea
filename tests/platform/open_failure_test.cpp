// Why a port did not open, from the real conditions an engineer meets: the
// adapter unplugged, a user outside the dialout group, another program on the
// port, and a name that leads to something that is no serial device.
#include "platform/serial_port.h"
#include "tests/support/as_other_user.h"

#include <pty.h>
#include <sys/stat.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using platform::OpenResult;

// Maps every COM name to one path for the length of a test.
class Port_At {
public:
    explicit Port_At(std::string path)
        : previous_(platform::SetPortResolver([p = std::move(path)](std::string_view) { return p; }))
    {
    }
    ~Port_At() { platform::SetPortResolver(previous_); }

private:
    platform::PortResolver previous_;
};

class Open_Failure : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[256];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        pty = name;
    }
    void TearDown() override
    {
        ::close(master);
        ::close(slave);
    }
    int master = -1, slave = -1;
    std::string pty;
    platform::SerialPort port;
};

TEST_F(Open_Failure, APortHeldByAnotherOpenIsInUse)
{
    Port_At at(pty);
    platform::SerialPort first;
    ASSERT_EQ(first.Open("COM1"), OpenResult::Ok);
    EXPECT_EQ(first.Path(), pty);
    EXPECT_EQ(port.Open("COM1"), OpenResult::InUse);
    first.Close();
    EXPECT_EQ(port.Open("COM1"), OpenResult::Ok);
}

TEST_F(Open_Failure, MissingDeviceAndRegularFile)
{
    QTemporaryDir dir;
    const std::string missing = dir.filePath("ttyUSB7").toStdString();
    const std::string file = dir.filePath("not-a-port").toStdString();
    std::ofstream(file) << "x";
    {
        Port_At at(missing);
        EXPECT_EQ(port.Open("COM8"), OpenResult::NoDevice);
    }
    {
        Port_At at(file);
        EXPECT_EQ(port.Open("COM8"), OpenResult::NotCharDevice);
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Path(), "");
}

// CI runs as root, which opens any device: the open is made as another user.
TEST_F(Open_Failure, APortTheUserMayNotOpenIsPermissionDenied)
{
    ASSERT_EQ(::chmod(pty.c_str(), 0), 0);
    Port_At at(pty);
    OpenResult r = OpenResult::Ok;
    {
        testsupport::As_Other_User user;
        r = port.Open("COM1");
    }
    EXPECT_EQ(r, OpenResult::PermissionDenied);
}

}  // namespace
