/*
 * These tests drive the real main window through its two ways of finding a unit: a USB scan and a
 * network connect. The Scan fixture builds a fake device tree whose adapters lead to virtual units
 * or ports, presses a button, and pumps events until the scan ends. It then checks the log memo,
 * the error label, the shown page and the window's flags. The Network fixture points the window at
 * a loopback libmodbus server and changes the globals Network_Port and USB_Link_Flag, which
 * TearDown sets back. Message_Watcher collects the dialogs each case shows.
 */
#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "sim/virtual_unit.h"
#include "tests/comms/pty_fixture.h"
#include "sim/adapter_tree.h"
#include "tests/support/qt_print.h"
#include "tests/support/message_watcher.h"
#include "tests/link/tcp_peers.h"
#include "link/modbus_tcp.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The real window scanning a fake device tree whose adapters lead to virtual
// units (or to whatever a case puts there).
class Scan : public ::testing::Test {
public:
    void SetUp() override
    {
        // The quitting flag is reset before each window is built, so a case that closed the window
        // does not carry its quit into the next one.
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
        Form3->show();
    }
    void TearDown() override
    {
        // The window is destroyed first, while the units whose ports it may still hold open are
        // running; the units are stopped afterwards.
        Destroy_Forms();
        for (auto& u : units) u->stop();
    }

    // A fresh window, tree and units for the next case of a table.
    void Reset()
    {
        // Teardown, clearing and rebuilding run in this order so no new unit or adapter appears in
        // a tree that the old window or old units still use.
        TearDown();
        units.clear();
        silent.reset();
        tree.reset();  // the old tree gives the device root back first
        tree = std::make_unique<sim::Adapter_Tree>();
        SetUp();
    }

    // Each unit is kept in the vector until the next Reset or TearDown. Its slave path is what
    // Add_Adapter places behind an adapter as that adapter's port.
    std::string Unit(sim::UnitOptions options = {})
    {
        units.push_back(std::make_unique<sim::VirtualUnit>(std::move(options)));
        units.back()->start();
        return units.back()->slavePath();
    }

    // Presses "Connect via USB" and waits for the scan to end: the Start page,
    // or "Scan Complete." with the retry panel.
    void Run_Scan(QPushButton* button = nullptr)
    {
        (button ? button : Form3->Connect_ToggleButton)->click();
        // Events are pumped for up to 30 s. Reaching either the Start page or the retry panel
        // counts as the end of the scan, so success and refusal both stop the wait.
        ASSERT_TRUE(testsupport::PumpUntil(
            [] { return Form3->Shown_Page() == Form3->Start_Panel || Form3->Retry_Panel->isVisibleTo(Form3); },
            30000));
        // One more pass of events lets updates queued at the end of the scan reach the labels
        // before the case reads them.
        QCoreApplication::processEvents();
    }

    // Empty lines are dropped, so a memo that holds nothing gives an empty list, which the
    // no-adapter case expects.
    QStringList Log() const { return Form3->Memo2->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    QString Error() const { return Form3->Scan_Error_Label->text(); }

    // The member initialiser builds the first tree before SetUp runs. Reset replaces it.
    std::unique_ptr<sim::Adapter_Tree> tree = std::make_unique<sim::Adapter_Tree>();
    std::vector<std::unique_ptr<sim::VirtualUnit>> units;
    // This holds the pty for the silent-port case, so its path stays valid for as long as the scan
    // uses it.
    std::unique_ptr<testsupport::PtyPair> silent;
};

// The wrong-manufacturer case and the missing-image case both end with this text.
const QString kIncompatible =
    QStringLiteral("Incompatible Orvane device.\n(Wrong Manufacturer).\nUse Correct Upgrade Software.");

TEST_F(Scan, FindsAUnitThroughItsFirmware)
{
    tree->Add_Adapter(0, "FTDI", Unit());
    Run_Scan();
    // Adapter index 0 appears as COM1, because the COM number is the index plus one. The
    // CommPortList test shows the same rule with indices 3 and 7.
    EXPECT_EQ(Log(), (QStringList{"COM1 open.", "COM1 found OV."}));
    EXPECT_EQ(Form3->Shown_Page(), Form3->Start_Panel);
    EXPECT_FALSE(Form3->BL_Active_Flag);
    EXPECT_TRUE(USB_Link_Flag);
    EXPECT_TRUE(Form3->KbrnComms1->IsOpen());  // the found port stays open
    EXPECT_EQ(Form3->CurrentVer1_Label->text(), QStringLiteral("KX6101 v2.15"));
    EXPECT_EQ(Form3->CurrentVer2_Label->text(), QStringLiteral("KX6087 v2.00"));
    EXPECT_EQ(Form3->CurrentVer3_Label->text(), QStringLiteral("KX6030 v1.10"));
    EXPECT_EQ(Form3->KX_Number_Target, 6101);
    // Slots 1 to 3 line up with the three version labels checked above, one for each CPU.
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_TRUE(Form3->PMem_Store[i].Update_Flag) << i;
    EXPECT_TRUE(Form3->Load_Button->isVisibleTo(Form3));
}

TEST_F(Scan, TheFirstAnsweringAdapterWins)
{
    tree->Add_Adapter(0, "FTDI", Unit());
    tree->Add_Adapter(1, "FTDI", Unit());
    Run_Scan();
    EXPECT_EQ(Log(), (QStringList{"COM1 open.", "COM1 found OV."}));
    // A second unit with zero requests of every kind shows the scan stopped at the first unit that
    // answered.
    EXPECT_EQ(units[1]->report().requests, (std::array<unsigned, sim::kRequestKindCount>{}));
}

TEST_F(Scan, FindsAUnitStuckInItsBootloader)
{
    sim::UnitOptions o;
    o.cpu1.model = 6100;
    o.cpu1.startInBootMode = true;
    tree->Add_Adapter(0, "FTDI", Unit(o));
    Run_Scan();
    EXPECT_EQ(Log(), (QStringList{"COM1 open.", "COM1 OV not found(1).", "COM1 found OV. (B)"}));
    EXPECT_EQ(Form3->Shown_Page(), Form3->Start_Panel);
    EXPECT_TRUE(Form3->BL_Active_Flag);
    EXPECT_EQ(Form3->FW_Version[1], 0);
    EXPECT_EQ(Form3->CurrentVer1_Label->text(), QStringLiteral("KX6100 v?.??"));
    EXPECT_EQ(Form3->CurrentVer2_Label->text(), QStringLiteral("Unknown"));
}

TEST_F(Scan, RefusedUnitsEndTheScanWithTheirReason)
{
    const struct {
        const char* what;
        std::function<void(Scan&)> setup;
        QStringList log;
        QString error;
    } cases[] = {
        {"another manufacturer (6071)",
         [](Scan& s) {
             sim::UnitOptions o;
             o.cpu1.model = 6071;
             s.tree->Add_Adapter(0, "FTDI", s.Unit(o));
         },
         {"COM1 open.", "COM1 Wrong Manufacturer.", "COM1 closed."}, kIncompatible},
        {"a bootloader reporting an unknown model",
         [](Scan& s) {
             sim::UnitOptions o;
             o.cpu1.model = 1234;
             o.cpu1.startInBootMode = true;
             s.tree->Add_Adapter(0, "FTDI", s.Unit(o));
         },
         {"COM1 open.", "COM1 OV not found(1).", "COM1 Unknown KX number.(B)", "COM1 closed."},
         QStringLiteral("Unable to find a Orvane device.\n(Wrong Manufacturer).\nReconnect and try again.")},
        {"an accepted model the package carries no image for (6106)",
         [](Scan& s) {
             sim::UnitOptions o;
             o.cpu1.model = 6106;
             s.tree->Add_Adapter(0, "FTDI", s.Unit(o));
         },
         {"COM1 open.", "COM1 no firmware for this model in the package.", "COM1 closed."}, kIncompatible},
        {"a silent port",
         [](Scan& s) {
             s.silent = std::make_unique<testsupport::PtyPair>();
             // Nothing sits on the other end of this pty, so both probes fail, logged as "(1)" and
             // "(2)", and the port is closed.
             s.tree->Add_Adapter(0, "FTDI", s.silent->PortPath());
         },
         {"COM1 open.", "COM1 OV not found(1).", "COM1 OV not found(2).", "COM1 closed."},
         QStringLiteral("Unable to find a Orvane device.\n(Unknown device found).\nReconnect and try again.")},
        {"no FTDI adapter: a working unit behind another make is ignored",
         [](Scan& s) { s.tree->Add_Adapter(0, "Prolific", s.Unit()); }, {},
         QStringLiteral("No USB serial adapter found.\n(No FTDI adapter is plugged in).\nPlug in the Orvane's USB "
                        "cable and try again.")},
    };
    // Every table case starts with a fresh window, tree and units, so nothing left by one case
    // affects the next.
    for (const auto& c : cases) {
        Reset();
        c.setup(*this);
        Run_Scan();
        EXPECT_EQ(Log(), c.log) << c.what;
        EXPECT_EQ(Error(), c.error) << c.what;
        EXPECT_EQ(Form3->Label1->text(), QStringLiteral("Scan Complete.")) << c.what;
        EXPECT_EQ(Form3->Shown_Page(), Form3->Scan_Panel) << c.what;
        EXPECT_FALSE(Form3->KbrnComms1->IsOpen()) << c.what;
        // The progress bar is full even when a scan ends in refusal.
        EXPECT_EQ(Form3->Scan_ProgressBar->value(), Form3->Scan_ProgressBar->maximum()) << c.what;
    }
}

TEST_F(Scan, APortThatIsNoSerialDeviceIsSkipped)
{
    // A regular file under the tree root cannot be opened as a serial port. COM1 is logged as
    // unable to open, and the scan goes on to COM2.
    const auto file = tree->Root() / "not-a-tty";
    std::ofstream(file) << "x";
    tree->Add_Adapter(0, "FTDI", file.string());
    tree->Add_Adapter(1, "FTDI", Unit());
    Run_Scan();
    EXPECT_EQ(Log(), (QStringList{"COM1 unable to open.", "COM2 open.", "COM2 found OV."}));
    EXPECT_EQ(Form3->Shown_Page(), Form3->Start_Panel);
}

TEST_F(Scan, TryAgainRescansAndKeepsTheLog)
{
    // With nothing attached, this first scan stops on the retry panel and logs nothing. TryAgain
    // then scans the newly added unit.
    Run_Scan();  // nothing attached
    EXPECT_TRUE(Log().isEmpty());
    tree->Add_Adapter(0, "FTDI", Unit());
    Run_Scan(Form3->TryAgain_Button);
    EXPECT_EQ(Log(), (QStringList{"COM1 open.", "COM1 found OV."}));
    // After the rescan, the window's list holds only the one port number that was found.
    EXPECT_EQ(*CommPort_List, QStringList{"1"});
    EXPECT_EQ(Form3->ListBox1->count(), 1);
}

TEST(CommPortList, TakesEveryComPortWhenNoMakeIsGivenAndSkipsOddNames)
{
    Reset_Application_Quitting();
    ASSERT_EQ(Create_Forms(), 0);
    sim::Adapter_Tree tree;
    testsupport::PtyPair a, b;
    tree.Add_Adapter(3, "FTDI", a.PortPath());
    tree.Add_Adapter(7, "Prolific", b.PortPath());
    // An empty make takes every COM port. ListBox2 then holds two entries for each port, the make
    // and the port name, which gives 4 lines for the two adapters.
    Form3->Get_CommPort_List(QString(), false);
    EXPECT_EQ(*CommPort_List, (QStringList{"4", "8"}));
    EXPECT_EQ(Form3->ListBox2->count(), 4);  // make and port name of each
    Form3->Get_CommPort_List(QStringLiteral("FTDI"), false);
    EXPECT_EQ(*CommPort_List, QStringList{"4"});
    // The fallback lists the COM ports that exist as character devices.
    Form3->Get_CommPort_List_alt();
    EXPECT_EQ(*CommPort_List, (QStringList{"4", "8"}));
    Destroy_Forms();
}

}  // namespace

namespace {

// The network path against libmodbus's TCP server on 127.0.0.1.
class Network : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
        Form3->OV_IP_Addr_Edit->setText(QStringLiteral("127.0.0.1"));
    }
    void TearDown() override
    {
        Destroy_Forms();
        // Cases change these globals, so they are set back to port 502 and no USB link.
        Network_Port = 502;
        USB_Link_Flag = false;
    }
    testsupport::Message_Watcher msgs;
};

TEST_F(Network, IdentifiesAKnownModelAndRefusesOthers)
{
    const struct {
        const char* what;
        std::uint16_t model;
        QStringList messages;
        bool connected;
    } cases[] = {
        {"known", 6101, {}, true},
        {"not an Orvane", 4321, {"This unit is not a Orvane.\nTerminating Connection..."}, false},
        {"model 0", 0, {"No Reply From Unit. Terminating Connection..."}, false},
    };
    for (const auto& c : cases) {
        // A server is built inside each iteration, so every case gets a fresh server on its own
        // port, reporting that case's model with version 230.
        tcppeers::Libmodbus_Server server({c.model, 230});
        Network_Port = server.Port();
        msgs.shown.clear();
        // The counter starts at 40, but a successful connect is expected to leave it at 1.
        MBTCP_Transaction_ID = 40;
        Form3->NetConnect_ToggleButtonClick();
        EXPECT_FALSE(USB_Link_Flag) << c.what;
        EXPECT_EQ(msgs.shown, c.messages) << c.what;
        EXPECT_EQ(Form3->ModbusTCP_Client.Connected(), c.connected) << c.what;
        if (c.connected) {
            EXPECT_EQ(MBTCP_Transaction_ID, 1) << c.what;
            // KX_Number[1] holds the model that was read from the server.
            EXPECT_EQ(Form3->KX_Number[1], 6101) << c.what;
        }
        // Whether the unit is accepted or refused, the window stays on the scan page.
        EXPECT_EQ(Form3->Shown_Page(), Form3->Scan_Panel) << c.what;
        Form3->ModbusTCP_Client.Disconnect();
    }
}

// The address field takes what an engineer types for a unit on an IPv6
// network, or its name.
TEST_F(Network, TheAddressMayBeIPv6OrAName)
{
    const struct {
        const char* address;
        const char* node;
    } cases[] = {
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"localhost", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // The server listens on the node of each case. For example, "[::1]" written with brackets
        // must still reach the server on ::1, and "localhost" must reach the one on 127.0.0.1.
        tcppeers::Libmodbus_Server server({6101, 230}, c.node);
        Network_Port = server.Port();
        msgs.shown.clear();
        Form3->OV_IP_Addr_Edit->setText(QString::fromLatin1(c.address));
        Form3->NetConnect_ToggleButtonClick();
        EXPECT_EQ(msgs.shown, QStringList()) << c.address;
        EXPECT_TRUE(Form3->ModbusTCP_Client.Connected()) << c.address;
        EXPECT_EQ(Form3->KX_Number[1], 6101) << c.address;
        Form3->ModbusTCP_Client.Disconnect();
    }
}

// Closing the window while a unit that never answers is connected to ends
// the wait at once, with no dialog after the window has gone; until then
// the window's events go on.
TEST_F(Network, ClosingTheWindowWhileConnectingEndsItAtOnce)
{
    // The connect attempt here goes to a host that never answers, so only the window close can end
    // it early.
    tcppeers::Silent_Host silent;
    Network_Port = silent.Port();
    // The window's own timer ticks while the client connects; at the fifth
    // tick the engineer closes the window.
    int ticks = 0;
    QElapsedTimer sinceClose;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // The close comes on the fifth 50 ms tick, about 250 ms into the connect.
        if (++ticks != 5) return;
        sinceClose.start();
        Form3->close();
    });
    ticker.start(50);
    Form3->NetConnect_ToggleButtonClick();
    // A valid timer proves the ticker fired during the blocking connect call. The elapsed check
    // then requires the call to return within one second of the close.
    ASSERT_TRUE(sinceClose.isValid()) << "the window's events stood still while connecting";
    EXPECT_LT(sinceClose.elapsed(), 1000);
    EXPECT_TRUE(Application_Quitting());
    EXPECT_EQ(msgs.shown, QStringList());
    EXPECT_FALSE(Form3->ModbusTCP_Client.Connected());
}

TEST_F(Network, AClosedPortIsNotResponding)
{
    // Nothing listens on this port, so the connection is refused and the window reports the
    // address as not responding.
    Network_Port = tcppeers::Unused_Port();
    Form3->NetConnect_ToggleButtonClick();
    EXPECT_EQ(msgs.shown, QStringList{"127.0.0.1 is not responding. Please Select Another IP Address."});
}

}  // namespace
