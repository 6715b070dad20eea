#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "link/modbus_rtu.h"
#include "tests/comms/pty_fixture.h"

#include <QTimer>

#include <optional>

#include <gtest/gtest.h>

namespace {

constexpr unsigned kPort = 3;

// The command that starts CPU-1's bootloader closes and reopens the port
// around itself. Reached inside another request's wait it would pull the
// line from under that request, so there it is refused: nothing closed,
// nothing sent, and the other request ends with its reply.
TEST(Boot_Enable, IsRefusedInsideAnotherRequestsWait)
{
    Reset_Application_Quitting();
    testsupport::PtyPair unit;
    testsupport::ScopedComPorts ports{{{kPort, unit.PortPath()}}};
    ASSERT_EQ(Create_Forms(), 0);
    comms::TKbrnComms* port = Form3->KbrnComms1;
    port->pCommPort = static_cast<comms::TComport>(kPort - 1);
    ASSERT_TRUE(port->OpenComm());
    const std::size_t opens = ports.Asked().size();

    int nested = 99;
    std::size_t opensAfter = 0;
    testsupport::Bytes sentDuring;
    QTimer::singleShot(20, [&] {
        const testsupport::Bytes request = unit.Read(8);
        nested = Form3->Send_MB_BootEnable(port);
        opensAfter = ports.Asked().size();
        sentDuring = unit.Read(1, 300);
        EXPECT_EQ(request.size(), 8u);
        // CPU-1's model and version, slave 23, with its CRC.
        unit.Write({0x17, 0x03, 0x04, 0x17, 0xD4, 0x00, 0xE6, 0x49, 0xF4});
    });
    std::array<std::uint16_t, 2> id{};
    EXPECT_EQ(MB_Read_Regs(port, 23, 3, 0, 2, 15, id), 1);
    EXPECT_EQ(id, (std::array<std::uint16_t, 2>{6100, 230}));
    EXPECT_EQ(nested, -1);
    EXPECT_EQ(opensAfter, opens);  // never closed and reopened
    EXPECT_TRUE(sentDuring.empty());
    EXPECT_TRUE(port->IsOpen());
    EXPECT_FALSE(port->Busy_Flag);
    Destroy_Forms();
}

// The bootloader hand-over closes the port and opens it again. In between the
// port stays claimed: a second updater trying it then finds it in use, and
// takes it only once the first has let it go for good.
TEST(Boot_Enable, TheClaimOutlastsTheHandOver)
{
    Reset_Application_Quitting();
    testsupport::PtyPair unit;
    comms::TKbrnComms other;
    other.pCommPort = static_cast<comms::TComport>(kPort);  // COM4: the same device
    std::optional<bool> otherOpened;
    platform::OpenResult otherResult = platform::OpenResult::Ok;
    int asks = 0;
    const platform::PortResolver previous = platform::SetPortResolver([&](std::string_view name) {
        // The first reopen of COM3: the port is closed, the claim still held.
        if (platform::PortNumberOf(name) == kPort && ++asks == 2) {
            otherOpened = other.OpenComm();
            otherResult = other.LastOpenResult();
        }
        return unit.PortPath();
    });
    ASSERT_EQ(Create_Forms(), 0);
    comms::TKbrnComms* port = Form3->KbrnComms1;
    port->pCommPort = static_cast<comms::TComport>(kPort - 1);
    ASSERT_TRUE(port->OpenComm());
    Form3->Send_MB_BootEnable(port);  // nobody answers: the command times out
    ASSERT_TRUE(otherOpened.has_value());
    EXPECT_FALSE(*otherOpened);
    EXPECT_EQ(otherResult, platform::OpenResult::InUse);
    EXPECT_TRUE(port->IsOpen());
    EXPECT_FALSE(other.OpenComm());  // still ours after the hand-over
    port->CloseComm();
    EXPECT_TRUE(other.OpenComm());
    other.CloseComm();
    Destroy_Forms();
    platform::SetPortResolver(previous);
}

}  // namespace
