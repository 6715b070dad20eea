// What the Scan page tells the engineer when the port itself is the trouble:
// each cause made for real (a device the user may not open, a port another
// program holds or another updater has claimed, a claim that cannot be made,
// a vanished device, a name that leads to a plain file), read from the error
// label after a whole scan.
#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "platform/port_claim.h"
#include "platform/serial_port.h"
#include "tests/app/step_watch.h"
#include "tests/comms/pty_fixture.h"
#include "tests/support/as_other_user.h"
#include "sim/adapter_tree.h"

#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <utility>

namespace {

const QString kTimed_Out =
    QStringLiteral("Unable to find a Orvane device.\n(Communications timed out).\nReconnect and try again.");
const QString kPermission = QStringLiteral(
    "Unable to open the USB serial port.\n(Permission denied).\nAdd your user to the dialout group and log in again.");
const QString kIn_Use = QStringLiteral(
    "Unable to open the USB serial port.\n(In use by another program).\nClose that program and try again.");
const QString kCannot_Claim = QStringLiteral(
    "Unable to open the USB serial port.\n(Cannot claim the port).\nClose some programs and try again.");
const QString kHost_Not_Found = QStringLiteral(
    "Unable to reach the network port.\n(Host not found).\nCheck the host name and the network, and try again.");
const QString kConnection_Refused = QStringLiteral(
    "Unable to reach the network port.\n(Connection refused).\nCheck the port number and that the server runs, and try again.");

// One scan's world: the window, a device tree, a unit's line, and what a
// case puts in the way.
struct Scan_World {
    Scan_World()
    {
        Reset_Application_Quitting();
        created = Create_Forms() == 0;
        if (created) Form3->show();
    }
    ~Scan_World()
    {
        if (created) Destroy_Forms();
    }
    Scan_World(const Scan_World&) = delete;
    Scan_World& operator=(const Scan_World&) = delete;

    // The window told to try one port by its name (--port) instead of the
    // adapters listed.
    void Only_Port(const std::string& name)
    {
        Form3->Scan_Only = TForm3::Scan_Target{QString::fromStdString(name), QString::fromStdString(name)};
    }

    // Another program holds the line open, with the lock a second updater
    // would meet.
    void Hold_Open(const char* name) { EXPECT_EQ(other.Open(name), platform::OpenResult::Ok); }

    bool created = false;
    sim::Adapter_Tree tree;
    testsupport::PtyPair line;
    testsupport::PtyPair silent;
    platform::SerialPort other;
    platform::Port_Claim claim;
    std::optional<testsupport::Step_Watch> stepWatch;
};

TEST(Scan_Label, EachCauseHasItsText)
{
    const struct {
        const char* name;
        std::function<void(Scan_World&)> setup;
        bool asOtherUser;
        QStringList log;
        QString error;
    } cases[] = {
        {"a port the user may not open",
         [](Scan_World& w) {
             w.tree.Add_Adapter(0, "FTDI", w.line.PortPath());
             ASSERT_EQ(::chmod(w.line.PortPath().c_str(), 0), 0);
             // Root opens anything: the scan runs as another user, who must
             // still read the device tree.
             ASSERT_EQ(::chmod(w.tree.Root().c_str(), 0755), 0);
         },
         true, {"COM1 unable to open."}, kPermission},
        {"a port another program holds open",
         [](Scan_World& w) {
             w.tree.Add_Adapter(0, "FTDI", w.line.PortPath());
             w.Hold_Open("COM1");
         },
         false, {"COM1 unable to open."}, kIn_Use},
        {"a port another user's updater has claimed",
         [](Scan_World& w) {
             w.tree.Add_Adapter(0, "FTDI", w.line.PortPath());
             // An updater's claim counts where its user may open the port.
             ASSERT_EQ(::chmod(w.line.PortPath().c_str(), 0666), 0);
             const testsupport::As_Other_User user;
             ASSERT_EQ(w.claim.Take(w.line.PortPath()), platform::Claim_Result::Ours);
         },
         false, {"COM1 unable to open."}, kIn_Use},
        {"a port whose claim cannot be made",
         [](Scan_World& w) {
             w.tree.Add_Adapter(0, "FTDI", w.line.PortPath());
             // The port named, so that the first step opens it at once (a
             // listing would need descriptors too). No descriptor left just
             // as that step runs; the limit is back at the next turn of the
             // event loop.
             w.Only_Port("COM1");
             w.stepWatch.emplace(*Form3, Scan_Step_Message, [lowered = false]() mutable {
                 if (std::exchange(lowered, true)) return;
                 rlimit saved{};
                 ::getrlimit(RLIMIT_NOFILE, &saved);
                 const int lowest = ::dup(0);
                 ::close(lowest);
                 const rlimit none{static_cast<rlim_t>(lowest), saved.rlim_max};
                 ::setrlimit(RLIMIT_NOFILE, &none);
                 QTimer::singleShot(0, [saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
             });
         },
         false, {"COM1 unable to open."}, kCannot_Claim},
        {"a vanished device or a plain file keep the timed-out text",
         [](Scan_World& w) {
             const std::string file = (w.tree.Root() / "plain-file").string();
             std::ofstream(file) << "x";
             w.tree.Add_Adapter(0, "FTDI", (w.tree.Root() / "gone").string());
             w.tree.Add_Adapter(1, "FTDI", file);
         },
         false, {"COM1 unable to open.", "COM2 unable to open."}, kTimed_Out},
        // The last text set stays: a port where nothing answers sets its
        // own text, and a busy port after it replaces that.
        {"the last text set stays",
         [](Scan_World& w) {
             w.tree.Add_Adapter(0, "FTDI", w.silent.PortPath());
             w.tree.Add_Adapter(1, "FTDI", w.line.PortPath());
             w.Hold_Open("COM2");
         },
         false, {}, kIn_Use},
        // A network port in place of the scan: its trouble on the same page,
        // the look-up and the connect never holding the window up.
        {"a network host nobody knows",
         [](Scan_World& w) { w.Only_Port("rfc2217://no-such-host.invalid:2217"); }, false,
         {"rfc2217://no-such-host.invalid:2217 unable to open."}, kHost_Not_Found},
        {"a network port nothing listens on",
         [](Scan_World& w) { w.Only_Port("socket://127.0.0.1:1"); }, false,
         {"socket://127.0.0.1:1 unable to open."}, kConnection_Refused},
    };
    for (const auto& c : cases) {
        Scan_World w;
        ASSERT_TRUE(w.created);
        c.setup(w);
        {
            std::optional<testsupport::As_Other_User> user;
            if (c.asOtherUser) user.emplace();
            Form3->Connect_ToggleButton->click();
            ASSERT_TRUE(testsupport::PumpUntil([] { return Form3->Retry_Panel->isVisibleTo(Form3); }, 30000))
                << c.name;
        }
        const QStringList log = Form3->Memo2->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (!c.log.isEmpty()) {
            EXPECT_EQ(log, c.log) << c.name;
        }
        ASSERT_FALSE(log.isEmpty()) << c.name;
        EXPECT_EQ(log.back(), c.log.isEmpty() ? QStringLiteral("COM2 unable to open.") : c.log.back()) << c.name;
        EXPECT_EQ(Form3->Scan_Error_Label->text(), c.error) << c.name;
    }
}

}  // namespace
