#pragma once
// A whole run through the real window against a virtual unit behind a fake
// device tree: scan, Start page, "Load Firmware", until Quit shows.

#include "app/window/main_window.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "firmware/package.h"
#include "sim/virtual_unit.h"
#include "tests/comms/pty_fixture.h"
#include "sim/adapter_tree.h"
#include "tests/support/message_watcher.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace testsupport {

// The package's images, as the virtual unit must end up holding them.
inline std::vector<std::uint8_t> Package_Image(const char* name)
{
    const QByteArray b = firmware::Package().Read(QLatin1String(name), 0x10000);
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

inline sim::UnitOptions Unit_With_Package_Images(std::uint16_t cpu1Model = 6101)
{
    sim::UnitOptions o;
    o.cpu1.model = cpu1Model;
    o.cpu1.image = Package_Image(("HFile_" + std::to_string(cpu1Model)).c_str());
    o.cpu2.image = Package_Image("HFile_2");
    o.hmi.image = Package_Image("HFile_3");
    return o;
}

// Counts the serial component's reply ticks only while the line is quiet:
// a tick that comes while the unit is still taking a request in, or its
// answer is on its way out or on its way to the updater's main thread, is
// swallowed. A loaded machine then makes a run slower, never a reply late; a
// reply the unit withholds still times out after the updater's own count of
// ticks.
class Quiet_Line_Ticks : public QObject {
public:
    Quiet_Line_Ticks(const sim::VirtualUnit& unit, const comms::TKbrnComms& comms)
        : unit_(unit), comms_(comms)
    {
        if (auto* timer = comms.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
            timer->installEventFilter(this);
    }

    // The unit first: bytes it gives up meanwhile are then seen on their way.
    bool eventFilter(QObject*, QEvent* e) override
    {
        return e->type() == QEvent::Timer && (unit_.answering() || comms_.Bytes_In_Hand());
    }

private:
    const sim::VirtualUnit& unit_;
    const comms::TKbrnComms& comms_;
};

class Upgrade_Run {
public:
    // Tests run with a short read interval and short fixed waits; the
    // protocol is the same. The unit sits behind a virtual FTDI adapter,
    // whose latency timer the updater lowers as it opens the port.
    explicit Upgrade_Run(sim::UnitOptions options) : unit_(Behind_Adapter(std::move(options), tree_))
    {
        Reset_Application_Quitting();
        Set_Wait_Scale(0.01);
        unit_.start();
        tree_.Add_Adapter(0, "FTDI", unit_.slavePath());
        if (Create_Forms() != 0) throw std::runtime_error("start-up failed");
        Form3->KbrnComms1->pInterCharTime = 1;
        ticks_ = std::make_unique<Quiet_Line_Ticks>(unit_, *Form3->KbrnComms1);
        Form3->show();
    }
    ~Upgrade_Run()
    {
        Destroy_Forms();
        ticks_.reset();
        unit_.stop();
        Set_Wait_Scale(1.0);
    }

    // True when the scan reached the Start page.
    bool Scan()
    {
        Form3->Connect_ToggleButton->click();
        return PumpUntil([] { return Form3->Shown_Page() == Form3->Start_Panel ||
                                     Form3->Retry_Panel->isVisibleTo(Form3); },
                         30000) &&
               Form3->Shown_Page() == Form3->Start_Panel;
    }

    // Presses "Load Firmware" and waits for Quit; true when it showed.
    bool Upgrade(int timeoutMs = 120000)
    {
        QCoreApplication::processEvents();
        Form3->Load_ButtonClick();
        return PumpUntil([] { return Form3->Quit_Button2->isVisibleTo(Form3); }, timeoutMs);
    }

    QStringList Lines() const
    {
        QStringList l;
        for (int i = 0; i < Form3->Progress_ListBox->Count(); ++i) l << Form3->Progress_ListBox->Caption(i);
        return l;
    }

    sim::UnitReport Finish()
    {
        Form3->KbrnComms1->CloseComm();
        unit_.stop();
        return unit_.report();
    }

    Message_Watcher msgs;

private:
    static sim::UnitOptions Behind_Adapter(sim::UnitOptions o, const sim::Adapter_Tree& tree)
    {
        o.adapterLatencyFile = tree.Latency_Timer_File(0).string();
        return o;
    }

    sim::Adapter_Tree tree_;
    sim::VirtualUnit unit_;
    std::unique_ptr<Quiet_Line_Ticks> ticks_;
};

// A unit whose CPU-1 and CPU-2 are current: a run programs only the HMI, the
// shortest whole upgrade, for tests that disturb a run while it goes on.
inline void Only_HMI_Old(sim::UnitOptions& o)
{
    o.cpu1.version = o.cpu1.newVersion;
    o.cpu1.flashHoldsImage = true;
    o.cpu2.version = o.cpu2.newVersion;
    o.cpu2.flashHoldsImage = true;
}
inline sim::UnitOptions Only_HMI_Old_Unit()
{
    sim::UnitOptions o = Unit_With_Package_Images();
    Only_HMI_Old(o);
    return o;
}

// The list of that run.
inline QStringList Only_HMI_Lines()
{
    return {"CPU-1 Firmware Up To Date.", "CPU-2 Firmware Up To Date.", "Enabling HMI Boot Mode......Done",
            "Sending New Firmware for HMI......", "Erasing HMI......OK", "Reprogramming HMI......OK",
            "Restarting System....Done"};
}

// That run went on undisturbed: its usual lines, one upgrade, the HMI holding
// the package's image, nothing out of order on the line.
inline void Expect_Only_HMI_Run_Undisturbed(Upgrade_Run& run)
{
    EXPECT_EQ(run.Lines(), Only_HMI_Lines());
    const sim::UnitReport r = run.Finish();
    EXPECT_EQ(r.RequestCount(sim::RequestKind::UpgradeMode), 1u);
    EXPECT_EQ(r.processors[2].flashMatchesImage, true);
    EXPECT_TRUE(r.violations.empty()) << r.violations.front();
}

}  // namespace testsupport
