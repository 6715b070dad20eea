// The window's mailbox methods on its own serial component, against the
// virtual unit: the package's CPU-2 and HMI images reach the unit's flash,
// the progress line's bar follows the stream, and the hidden round-trip
// labels show their figures.

#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "sim/virtual_unit.h"
#include "tests/comms/pty_fixture.h"
#include "tests/firmware/mailbox_sequence.h"
#include "tests/firmware/test_package.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr unsigned kPort = 3;

// The window's methods in the order the upgrade calls them.
struct Window_Ops {
    int slot;
    int BootEnable2() { return Form3->Send_MB_BootEnable2(Form3->KbrnComms1, slot); }
    int SendProgData2() { return Form3->Send_MB_SendProgData2(Form3->KbrnComms1, slot); }
    int Erase() { return Form3->Send_MB_Erase_Prog(Form3->KbrnComms1, slot); }
    int StartProg() { return Form3->Send_MB_Start_Prog(Form3->KbrnComms1, slot); }
    int Status(std::array<std::uint16_t, 2>& sw) { return Form3->Get_MB_Status_Words(Form3->KbrnComms1, slot, sw); }
    void Wait(std::int32_t ms) { Pumped_Delay(ms); }
};

struct Window_Case {
    int slot;
    std::uint16_t cpu1_version;
};

class Window_Mailbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
    }
    void TearDown() override
    {
        ports.reset();
        Destroy_Forms();
        if (unit) unit->stop();
    }

    // A unit whose processor in `slot` should end up with the window's
    // package image over a range cut short (the window's serial component
    // waits its 10 ms read interval after every reply).
    void Start_Unit(const Window_Case& c, std::uint32_t last)
    {
        if (Form3->KbrnComms1->IsOpen()) Form3->KbrnComms1->CloseComm();
        ports.reset();
        if (unit) unit->stop();
        firmware::TPMem_Rec& m = Form3->PMem_Store[static_cast<std::size_t>(c.slot)];
        m.Max_Prog_Addr = last;
        Form3->FW_Version[1] = c.cpu1_version;

        sim::UnitOptions o;
        o.cpu1.version = c.cpu1_version;
        sim::ProcessorOptions& p = c.slot == 2 ? o.cpu2 : o.hmi;
        // The committed image file, not the window's copy of it.
        const QByteArray image = testpkg::Source_File(c.slot == 2 ? "HFILE_2" : "HFILE_3");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.constData());
        p.image.assign(bytes, bytes + image.size());
        p.progStart = m.Prog_Mem_Start;
        p.progEnd = last;
        unit = std::make_unique<sim::VirtualUnit>(o);
        unit->start();
        ports = std::make_unique<testsupport::ScopedComPorts>(
            std::map<unsigned, std::string>{{kPort, unit->slavePath()}});
        Form3->KbrnComms1->pCommPort = static_cast<comms::TComport>(kPort - 1);
        ASSERT_TRUE(Form3->KbrnComms1->OpenComm());
    }

    std::unique_ptr<sim::VirtualUnit> unit;
    std::unique_ptr<testsupport::ScopedComPorts> ports;
};

double Seconds_In(const QLabel* label)
{
    return QLocale::system().toDouble(label->text());
}

TEST_F(Window_Mailbox, ThePackageImagesReachTheUnitWithProgressAndRoundTrips)
{
    const Window_Case cases[] = {{3, 230}, {2, 215}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << ", CPU-1 v" << c.cpu1_version);
        const std::uint32_t last = Form3->PMem_Store[static_cast<std::size_t>(c.slot)].Prog_Mem_Start + 40 * 24 - 1;
        Start_Unit(c, last);
        TProgress_ListBox* list = Form3->Progress_ListBox;
        list->Add_Item(QStringLiteral("Sending New Firmware......"));
        list->Show_Last_Bar(true);
        for (QLabel* l : {Form3->Label6, Form3->Label9, Form3->Label10}) l->clear();

        Window_Ops ops{c.slot};
        EXPECT_EQ(mailboxtest::Program_Secondary(ops), "");

        EXPECT_EQ(list->Bar_Value(list->Count() - 1), 100.0);
        // Seconds with six decimals; the longest round trip is no shorter
        // than the shortest, and the labels stay hidden.
        const QRegularExpression six_decimals(QStringLiteral("^\\d+[.,]\\d{6}$"));
        for (const QLabel* l : {Form3->Label6, Form3->Label9, Form3->Label10}) {
            EXPECT_TRUE(six_decimals.match(l->text()).hasMatch()) << l->objectName().toStdString() << " "
                                                                  << l->text().toStdString();
            EXPECT_TRUE(l->isHidden());
        }
        EXPECT_GE(Seconds_In(Form3->Label9), Seconds_In(Form3->Label10));
        EXPECT_GT(Seconds_In(Form3->Label10), 0.0);

        Form3->KbrnComms1->CloseComm();
        unit->stop();
        const auto report = unit->report();
        EXPECT_TRUE(report.violations.empty()) << report.violations.front();
        EXPECT_EQ(report.processors[static_cast<std::size_t>(c.slot - 1)].flashMatchesImage, true);
        EXPECT_EQ(report.RequestCount(sim::RequestKind::MailboxData), c.cpu1_version >= 216 ? 40u : 80u);
    }
}

}  // namespace
