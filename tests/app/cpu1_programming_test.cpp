#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "link/modbus_rtu.h"
#include "tests/comms/pty_fixture.h"
#include "tests/link/tcp_peers.h"

#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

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

    int nested = 99;
    testsupport::Bytes sentDuring;
    QTimer::singleShot(20, [&] {
        const testsupport::Bytes request = unit.Read(8);
        nested = Form3->Send_MB_BootEnable(port);
        sentDuring = unit.Read(1, 300);
        EXPECT_EQ(request.size(), 8u);
        // CPU-1's model and version, slave 23, with its CRC.
        unit.Write({0x17, 0x03, 0x04, 0x17, 0xD4, 0x00, 0xE6, 0x49, 0xF4});
    });
    std::array<std::uint16_t, 2> id{};
    EXPECT_EQ(MB_Read_Regs(port, 23, 3, 0, 2, 15, id), 1);
    // A close in between would have ended this wait with no result.
    EXPECT_EQ(id, (std::array<std::uint16_t, 2>{6100, 230}));
    EXPECT_EQ(nested, -1);
    EXPECT_TRUE(sentDuring.empty());
    EXPECT_TRUE(port->IsOpen());
    EXPECT_FALSE(port->Busy_Flag);
    Destroy_Forms();
}

// The bootloader hand-over closes the port and opens it again. In between the
// port stays claimed: a second updater trying it then finds it in use, and
// takes it only once the first has let it go for good. The port is a network
// port (a listener nobody answers behind), whose reopen lets events run: the
// second updater tries at the first moment the first has its port closed.
TEST(Boot_Enable, TheClaimOutlastsTheHandOver)
{
    Reset_Application_Quitting();
    const int listener = tcppeers::Loopback_Listener(AF_INET, 16);
    ASSERT_GE(listener, 0);
    const std::string url = "socket://127.0.0.1:" + std::to_string(tcppeers::Local_Port(listener));

    comms::TKbrnComms other;
    other.pPortName = url;
    std::optional<bool> otherOpened;
    platform::OpenResult otherResult = platform::OpenResult::Ok;
    ASSERT_EQ(Create_Forms(), 0);
    comms::TKbrnComms* port = Form3->KbrnComms1;
    port->pPortName = url;
    ASSERT_TRUE(port->OpenComm());
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (port->IsOpen() || otherOpened) return;
        otherOpened = other.OpenComm();
        otherResult = other.LastOpenResult();
    });
    watch.start(0);
    Form3->Send_MB_BootEnable(port);  // nobody answers: the command times out
    watch.stop();
    ASSERT_TRUE(otherOpened.has_value());
    EXPECT_FALSE(*otherOpened);
    EXPECT_EQ(otherResult, platform::OpenResult::NetworkInUse);
    EXPECT_TRUE(port->IsOpen());
    EXPECT_FALSE(other.OpenComm());  // still ours after the hand-over
    port->CloseComm();
    EXPECT_TRUE(other.OpenComm());
    other.CloseComm();
    Destroy_Forms();
    ::close(listener);
}

}  // namespace
