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
    platform::SerialPort first;
    ASSERT_EQ(first.Open(pty), OpenResult::Ok);
    EXPECT_EQ(first.Path(), pty);
    EXPECT_EQ(port.Open(pty), OpenResult::InUse);
    first.Close();
    EXPECT_EQ(port.Open(pty), OpenResult::Ok);
}

TEST_F(Open_Failure, MissingDeviceAndRegularFile)
{
    QTemporaryDir dir;
    const std::string missing = dir.filePath("ttyUSB7").toStdString();
    const std::string file = dir.filePath("not-a-port").toStdString();
    std::ofstream(file) << "x";
    EXPECT_EQ(port.Open(missing), OpenResult::NoDevice);
    EXPECT_EQ(port.Open(file), OpenResult::NotCharDevice);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Path(), "");
}

// CI runs as root, which opens any device: the open is made as another user.
TEST_F(Open_Failure, APortTheUserMayNotOpenIsPermissionDenied)
{
    ASSERT_EQ(::chmod(pty.c_str(), 0), 0);
    OpenResult r = OpenResult::Ok;
    {
        testsupport::As_Other_User user;
        r = port.Open(pty);
    }
    EXPECT_EQ(r, OpenResult::PermissionDenied);
}

}  // namespace
