// The Start page's handlers: the window shows what the overview decides.
#include "app/window/gallery.h"
#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/util/gen_lib.h"
#include "link/product_table.h"

#include <QCoreApplication>
#include <QEvent>

#include <utility>

namespace {

// An error mark shows the store's error picture with its hint, or nothing.
void Set_Mark(QLabel* mark, bool on)
{
    ::Set_Mark(mark, on, on && Gallery_Form ? Gallery_Form->Error_Image->pixmap() : QPixmap());
}

}  // namespace

bool TForm3::Product_Has_HMI() const
{
    // Before a unit is identified there is no row; the package's own
    // product decides what the page shows then.
    if (Product_Idx < 0 || Product_Idx >= devlink::kProduct_Count) return true;
    return devlink::Product_Table[static_cast<std::size_t>(Product_Idx)].D;
}

overview::Unit_Versions TForm3::Unit_Versions() const
{
    overview::Unit_Versions v;
    v.KX_Number = KX_Number;
    v.FW_Version = FW_Version;
    v.New_KX_Number = New_KX_Number;
    v.New_FW_Version = New_FW_Version;
    v.Has_HMI = Product_Has_HMI();
    v.Update_All = Update_All_Flag;
    return v;
}

void TForm3::Refresh_Update_Flags()
{
    const overview::Update_Decision d = overview::Refresh_Update_Flags(Unit_Versions());
    for (int i = 1; i <= 3; ++i) PMem_Store[static_cast<std::size_t>(i)].Update_Flag = d.Update_Flag[static_cast<std::size_t>(i)];
    Set_Mark(CPU2_Err_Image, d.CPU2_Marked);
    Set_Mark(HMI_Err_Image, d.HMI_Marked);
    Load_Button->setVisible(d.Load_Visible);
}

void TForm3::Update_Version_Labels()
{
    const overview::Unit_Versions v = Unit_Versions();
    const std::array<QLabel*, 4> current = {nullptr, CurrentVer1_Label, CurrentVer2_Label, CurrentVer3_Label};
    const std::array<QLabel*, 4> upgrade = {nullptr, NewVer1_Label, NewVer2_Label, NewVer3_Label};
    for (std::size_t i = 1; i <= 3; ++i) {
        const overview::Version_Label l = overview::Version_Label_For(v, static_cast<int>(i), PMem_Store[i].Update_Flag);
        if (l.Clear_HMI_Mark) Set_Mark(HMI_Err_Image, false);
        Set_Font_Color(current[i], l.Current);
        Set_Font_Color(upgrade[i], l.Upgrade);
        Set_Caption(current[i], l.Caption);
    }
}

void TForm3::Button3Click()
{
    Show_Page(Start_Panel);

    // A refusal marks CPU-1 with its reason, hides "Load Firmware" and waits
    // until the engineer has read why.
    auto refuse = [this](const QString& hint, const QString& message) {
        Set_Mark_Hint(CPU1_Err_Image, hint);
        Set_Mark(CPU1_Err_Image, true);
        Load_Button->hide();
        Msg_Form->Label1->setText(message);
        Msg_Form->exec();
    };
    switch (overview::Check_CPU1(Unit_Versions())) {
    case overview::CPU1_Gate::Product_Mismatch:
        refuse(QStringLiteral("Product Mismatch!"),
               QStringLiteral("Product Mismatch!\r\rThis upgrade does not apply to the connected unit."));
        break;
    case overview::CPU1_Gate::Too_Old:
        refuse(QStringLiteral("Current firmware is not upgradeable"),
               QStringLiteral("Unable To Upgrade!\r\rOnly units with v2.00 firmware and above can be upgraded."));
        break;
    case overview::CPU1_Gate::Pass:
        Set_Mark(CPU1_Err_Image, false);
        break;
    }
    // The window may have been closed while the message was up.
    if (Load_Button->isVisible()) Load_Button->setFocus();
    else Quit_Button->setFocus();
}

void TForm3::Label7Click()
{
    Set_Update_All(Ctrl_Key_Down());
}

void TForm3::Set_Update_All(bool on)
{
    Update_All_Flag = on;
    Label8->setVisible(on);
    Refresh_Update_Flags();
}

void TForm3::TabSet1Change(int newTab)
{
    const std::array<QListWidget*, 3> lists = {RevNotes1_ListBox, RevNotes2_ListBox, RevNotes3_ListBox};
    if (newTab < 0 || newTab > 2) return;
    for (int i = 0; i < 3; ++i) lists[static_cast<std::size_t>(i)]->setVisible(i == newTab);
}

void TForm3::Load_ButtonClick()
{
    // One run at a time: a press while a run is posted or under way is
    // dropped. A press while discovery still reads the secondaries' versions
    // is kept until that read is over (Secondaries_Read_Ended), so that the
    // run starts with the flags the read gives and its requests never run
    // inside the read's wait.
    if (Upgrade_Running || upgrade_posted_) return;
    if (reading_secondaries_) {
        load_deferred_ = true;
        return;
    }
    Progress_ListBox->Clear();
    Show_Page(Upgrade_Panel);
    Progress_ListBox->setFocus();
    CPU_Num = 2;
    upgrade_posted_ = true;
    Post_Step(Upgrade_Step_Message, 0);
}

void TForm3::Secondaries_Read_Ended()
{
    reading_secondaries_ = false;
    if (!std::exchange(load_deferred_, false)) return;
    // Only if the page still offers it: the read may have shown that there
    // is nothing to load, and a closed window starts nothing.
    if (Application_Quitting() || !Load_Button->isVisible()) return;
    Load_ButtonClick();
}
