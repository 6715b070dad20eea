#include "app/window/gallery.h"
#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/util/gen_lib.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The three forms as the program creates them, destroyed after the test as
// the program does after its event loop.
class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset_Application_Quitting();
        Create_Forms();
        Form3->show();
        QApplication::processEvents();
    }
    void TearDown() override
    {
        Destroy_Forms();
        Reset_Application_Quitting();
    }
};

TEST_F(Window, StartsOnTheConnectPageAlone)
{
    EXPECT_EQ(QApplication::applicationName(), QStringLiteral("Orvane Firmware Updater"));
    EXPECT_EQ(Form3->windowTitle(), QStringLiteral("Orvane Upgrade"));
    EXPECT_EQ(Form3->size(), QSize(417, 297));
    EXPECT_TRUE(Form3->Connect_Panel->isVisible());
    for (QWidget* p : {Form3->Scan_Panel, Form3->Start_Panel, Form3->Upgrade_Panel})
        EXPECT_FALSE(p->isVisible()) << p->objectName().toStdString();
    EXPECT_EQ(Form3->Title_Panel->parentWidget(), Form3->Connect_Panel);
    EXPECT_EQ(Form3->Title_Panel->pos(), QPoint(0, 0));
    // The version label from the program's own version block; the test
    // binary carries none, which reads "N/A" as the build number.
    EXPECT_EQ(Form3->Label11->text(), QStringLiteral("v (b N/A)"));
    EXPECT_EQ(Form3->Image2->pixmap().size(), Gallery_Form->OV_small_upg_logo->pixmap().size());
    // The shipped package: no CPU-1 image until a unit is identified.
    EXPECT_EQ(Form3->FW1_Label->text(), QString());
    EXPECT_TRUE(Form3->FW2_Label->text().endsWith(QStringLiteral(" v2.24"))) << Form3->FW2_Label->text().toStdString();
    EXPECT_TRUE(Form3->FW3_Label->text().endsWith(QStringLiteral(" v1.12"))) << Form3->FW3_Label->text().toStdString();
    EXPECT_EQ(Form3->Model_Label->text(), QStringLiteral("Revive v2.30"));
    EXPECT_EQ(Form3->MB_MemBlk_Off[2], 26);
    EXPECT_EQ(Form3->MB_MemBlk_Off[3], 16);
    EXPECT_EQ(Form3->Base_Slave_Address, 1);
}

TEST_F(Window, HiddenControlsStartHidden)
{
    for (QWidget* w : std::initializer_list<QWidget*>{
             Form3->Load_Button, Form3->Quit_Button2, Form3->Retry_Panel, Form3->Button1,
             Form3->NetConnect_ToggleButton, Form3->OV_IP_Addr_Edit, Form3->Label8, Form3->Label6,
             Form3->Label9, Form3->Label10, Form3->RevNotes2_ListBox, Form3->RevNotes3_ListBox})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_FALSE(Form3->NetConnect_ToggleButton->isEnabled());
    EXPECT_FALSE(Form3->OV_IP_Addr_Edit->isEnabled());
    EXPECT_FALSE(Form3->Button1->isEnabled());
    // The release notes of CPU-2 and the HMI lie exactly over those of CPU-1.
    EXPECT_EQ(Form3->RevNotes2_ListBox->geometry(), Form3->RevNotes1_ListBox->geometry());
    EXPECT_EQ(Form3->RevNotes3_ListBox->geometry(), Form3->RevNotes1_ListBox->geometry());
    // The off-page work controls lie outside the one-page client area.
    for (QWidget* w : std::initializer_list<QWidget*>{Form3->Button3, Form3->Memo2, Form3->Memo3,
                                                      Form3->ListBox1, Form3->ListBox2, Form3->Rev1_ListBox})
        EXPECT_FALSE(Form3->rect().intersects(w->geometry())) << w->objectName().toStdString();
}

TEST_F(Window, PageSwitchCarriesTheTitlePanel)
{
    for (QWidget* page : Form3->Pages()) {
        Form3->Show_Page(page);
        EXPECT_EQ(Form3->Title_Panel->parentWidget(), page);
        int visible = 0;
        for (QWidget* p : Form3->Pages()) visible += p->isVisible() ? 1 : 0;
        EXPECT_EQ(visible, 1);
        EXPECT_TRUE(page->isVisible());
    }
}

TEST_F(Window, EveryQuitButtonClosesTheWindow)
{
    const std::vector<std::pair<QWidget*, QPushButton*>> quits = {
        {Form3->Connect_Panel, Form3->Quit_ToggleButton},
        {Form3->Scan_Panel, Form3->ScanError_Quit_Button},
        {Form3->Start_Panel, Form3->Quit_Button},
        {Form3->Upgrade_Panel, Form3->Quit_Button2},
        {Form3->Scan_Panel, Form3->Button1},
    };
    for (const auto& [page, button] : quits) {
        Reset_Application_Quitting();
        Form3->show();
        Form3->Show_Page(page);
        button->setEnabled(true);
        button->click();
        EXPECT_FALSE(Form3->isVisible()) << button->objectName().toStdString();
        EXPECT_TRUE(Application_Quitting()) << button->objectName().toStdString();
    }
}

TEST_F(Window, MessageFormReturnsOneOnOkAndBreaksLinesAtCR)
{
    Msg_Form->Label1->setText(QStringLiteral("Product Mismatch!\r\rThis upgrade does not apply to the connected unit."));
    QString shown;
    QTimer::singleShot(0, [&] {
        shown = Msg_Form->Label1->text();
        EXPECT_FALSE(Msg_Form->Image1->pixmap().isNull());
        Msg_Form->OK_Button->click();
    });
    EXPECT_EQ(Msg_Form->exec(), 1);
    EXPECT_EQ(shown, QStringLiteral("Product Mismatch!\n\nThis upgrade does not apply to the connected unit."));
}

// The window opens in the middle of the screen; the message form comes up in
// the middle of the window, wherever the window has been moved to.
TEST_F(Window, OpensCentredOnTheScreenAndCentresTheMessageForm)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(Form3->pos(), screen.topLeft() + QPoint((screen.width() - 417) / 2, (screen.height() - 297) / 2));
    for (const QPoint at : {Form3->pos(), QPoint(30, 20)}) {
        Form3->move(at);
        QPoint shownAt;
        QTimer::singleShot(0, [&] {
            shownAt = Msg_Form->pos();
            Msg_Form->OK_Button->click();
        });
        Msg_Form->exec();
        // (417 - 337) / 2 and (297 - 128) / 2
        EXPECT_EQ(shownAt, at + QPoint(40, 84)) << at.x() << "," << at.y();
    }
}

TEST_F(Window, ProgressListAppendsAndMarksTheLastLine)
{
    TProgress_ListBox* list = Form3->Progress_ListBox;
    list->Mark_Last(QStringLiteral("nothing to mark"));  // empty list: no effect
    EXPECT_EQ(list->Count(), 0);
    list->Add_Item(QStringLiteral("Erasing Program Memory......"));
    list->Add_Item(QStringLiteral("Programming"));
    list->Show_Last_Bar(true);
    list->Set_Last_Bar(37.5);
    list->Mark_Last(QStringLiteral("Programming......Done"));
    list->Scroll_To_Last();
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(list->Caption(0), QStringLiteral("Erasing Program Memory......"));
    EXPECT_EQ(list->Caption(1), QStringLiteral("Programming......Done"));
    EXPECT_FALSE(list->Bar_Visible(0));
    EXPECT_TRUE(list->Bar_Visible(1));
    EXPECT_DOUBLE_EQ(list->Bar_Value(1), 37.5);
    EXPECT_EQ(list->sizeHintForRow(1), 20);
    list->Clear();
    EXPECT_EQ(list->Count(), 0);
}

// The window closed while a handler waits in a pumped delay: the delay ends,
// the handler resumes on a live window, the outer loop returns, and only then
// is the window destroyed.
TEST(WindowClose, DuringAPumpedDelayIsSafe)
{
    Reset_Application_Quitting();
    Create_Forms();
    Form3->show();

    QPointer<TForm3> window = Form3;
    bool resumed = false;
    bool windowAliveOnResume = false;
    QElapsedTimer waited;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(50, [] { Form3->Quit_Button2->click(); });
        waited.start();
        Pumped_Delay(30000);
        resumed = true;
        windowAliveOnResume = !window.isNull();
        // The handler goes on using the window after its wait.
        window->Progress_ListBox->Add_Item(QStringLiteral("after the wait"));
    });
    QApplication::exec();

    EXPECT_TRUE(resumed);
    EXPECT_TRUE(windowAliveOnResume);
    EXPECT_LT(waited.elapsed(), 10000);
    EXPECT_FALSE(window.isNull());
    Destroy_Forms();
    EXPECT_TRUE(window.isNull());
    Reset_Application_Quitting();
}

}  // namespace
