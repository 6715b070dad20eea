// What the Scan page tells the engineer when the port itself is the trouble:
// each cause made for real (a device the user may not open, a port another
// program holds, a vanished device, a name that leads to a plain file),
// read from the error label after a whole scan.
#include "app/main_window.h"
#include "app/util/gen_lib.h"
#include "platform/serial_port.h"
#include "tests/comms/pty_fixture.h"
#include "tests/support/as_other_user.h"
#include "sim/adapter_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

const QString kTimed_Out =
    QStringLiteral("Unable to find a Orvane device.\n(Communications timed out).\nReconnect and try again.");
const QString kPermission = QStringLiteral(
    "Unable to open the USB serial port.\n(Permission denied).\nAdd your user to the dialout group and log in again.");
const QString kIn_Use = QStringLiteral(
    "Unable to open the USB serial port.\n(In use by another program).\nClose that program and try again.");

class Scan_Label : public ::testing::Test {
public:
    void SetUp() override
    {
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
        Form3->show();
    }
    void TearDown() override { Destroy_Forms(); }

    void Run_Scan()
    {
        Form3->Connect_ToggleButton->click();
        ASSERT_TRUE(testsupport::PumpUntil([] { return Form3->Retry_Panel->isVisibleTo(Form3); }, 30000));
    }
    QStringList Log() const { return Form3->Memo2->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    QString Error() const { return Form3->Scan_Error_Label->text(); }

    sim::Adapter_Tree tree;
    testsupport::PtyPair line;
};

TEST_F(Scan_Label, APortTheUserMayNotOpen)
{
    tree.Add_Adapter(0, "FTDI", line.PortPath());
    ASSERT_EQ(::chmod(line.PortPath().c_str(), 0), 0);
    // Root opens anything: the scan runs as another user, who must still
    // read the device tree.
    ASSERT_EQ(::chmod(tree.Root().c_str(), 0755), 0);
    {
        testsupport::As_Other_User user;
        Run_Scan();
    }
    EXPECT_EQ(Log(), QStringList{"COM1 unable to open."});
    EXPECT_EQ(Error(), kPermission);
}

TEST_F(Scan_Label, APortAnotherProgramHolds)
{
    tree.Add_Adapter(0, "FTDI", line.PortPath());
    platform::SerialPort other;  // takes the same lock another updater would
    platform::PortResolver previous = platform::SetPortResolver([this](std::string_view) { return line.PortPath(); });
    ASSERT_EQ(other.Open("COM1"), platform::OpenResult::Ok);
    platform::SetPortResolver(previous);
    Run_Scan();
    EXPECT_EQ(Log(), QStringList{"COM1 unable to open."});
    EXPECT_EQ(Error(), kIn_Use);
}

TEST_F(Scan_Label, AVanishedDeviceOrAPlainFileKeepTheTimedOutText)
{
    const std::string file = (tree.Root() / "plain-file").string();
    std::ofstream(file) << "x";
    tree.Add_Adapter(0, "FTDI", (tree.Root() / "gone").string());
    tree.Add_Adapter(1, "FTDI", file);
    Run_Scan();
    EXPECT_EQ(Log(), (QStringList{"COM1 unable to open.", "COM2 unable to open."}));
    EXPECT_EQ(Error(), kTimed_Out);
}

// The last text set stays: a port where nothing answers sets its own text,
// and a busy port after it replaces that.
TEST_F(Scan_Label, TheLastTextSetStays)
{
    testsupport::PtyPair silent;
    tree.Add_Adapter(0, "FTDI", silent.PortPath());
    tree.Add_Adapter(1, "FTDI", line.PortPath());
    platform::SerialPort other;
    platform::PortResolver previous = platform::SetPortResolver([this](std::string_view) { return line.PortPath(); });
    ASSERT_EQ(other.Open("COM2"), platform::OpenResult::Ok);
    platform::SetPortResolver(previous);
    Run_Scan();
    ASSERT_FALSE(Log().isEmpty());
    EXPECT_EQ(Log().back(), QStringLiteral("COM2 unable to open."));
    EXPECT_EQ(Error(), kIn_Use);
}

}  // namespace
