/*
 * Checks the main window's Start page, and start-up with a damaged package. The fixture builds the
 * forms and sets the product, the package versions and the unit versions so that all three
 * processors are older than the package. Each test changes one input, calls the window's handlers
 * directly, and checks which page, buttons, error marks, hints, focus and update flags result. A
 * Message_Watcher records the boxes shown. The start-up tests point the default package root at a
 * test package, and restore it before checking what Create_Forms returned.
 */
#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/util/gen_lib.h"
#include "link/product_table.h"
#include "tests/firmware/test_package.h"
#include "tests/support/message_watcher.h"
#include "tests/support/qt_print.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QWindow>
#include <QTimer>
#include <QToolTip>

#include <functional>

#include <gtest/gtest.h>

namespace {

class Start_Page : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears any quit left over from an earlier test before the forms are built.
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
        Form3->show();
        // A unit of the package's product, everything older than the package.
        Form3->Product_Idx = devlink::Find_OV_Product(6101);
        // The arrays are indexed 1 to 3 for CPU-1, CPU-2 and the HMI; index 0 holds 0.
        Form3->New_KX_Number = {0, 6101, 6087, 6030};
        Form3->New_FW_Version = {0, 230, 224, 112};
        Form3->KX_Number = {0, 6101, 6087, 6030};
        // Each unit version is below the package's, for example 215 < 230, so all three update
        // flags get set.
        Form3->FW_Version = {0, 215, 200, 110};
        Update_All_Flag = false;
    }
    void TearDown() override
    {
        Destroy_Forms();
        Reset_Application_Quitting();
    }
};

TEST_F(Start_Page, UnitThatPassesTheGateOffersLoadFirmware)
{
    testsupport::Message_Watcher msgs;
    Form3->Refresh_Update_Flags();
    Form3->Update_Version_Labels();
    // Refresh_Update_Flags and Update_Version_Labels must run before Button3Click opens the Start
    // page.
    Form3->Button3Click();
    EXPECT_EQ(Form3->Shown_Page(), Form3->Start_Panel);
    EXPECT_TRUE(msgs.shown.isEmpty());
    EXPECT_TRUE(Form3->Load_Button->isVisible());
    EXPECT_EQ(Form3->focusWidget(), Form3->Load_Button);
    EXPECT_TRUE(Form3->CPU1_Err_Image->pixmap().isNull());
    // FW_Version 215 is shown as "v2.15" after the product number.
    EXPECT_EQ(Form3->CurrentVer1_Label->text(), QStringLiteral("KX6101 v2.15"));
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_TRUE(Form3->PMem_Store[i].Update_Flag) << i;
}

TEST_F(Start_Page, RefusalsShowTheirMessageAndHideLoadFirmware)
{
    // Product 6100 fails the product check. Version 199 falls just below the v2.00 gate.
    const struct {
        std::uint16_t kx, fw;
        const char* message;
        const char* hint;
    } cases[] = {
        {6100, 230, "Product Mismatch!\n\nThis upgrade does not apply to the connected unit.", "Product Mismatch!"},
        {6101, 199, "Unable To Upgrade!\n\nOnly units with v2.00 firmware and above can be upgraded.",
         "Current firmware is not upgradeable"},
    };
    for (const auto& c : cases) {
        // A new watcher for each case, so the count of one message belongs to that case alone.
        testsupport::Message_Watcher msgs;
        // The product and version are both reset in every case, so the second case undoes the
        // first case's product.
        Form3->KX_Number[1] = c.kx;
        Form3->FW_Version[1] = c.fw;
        Form3->Refresh_Update_Flags();
        Form3->Button3Click();
        ASSERT_EQ(msgs.shown.size(), 1) << c.message;
        EXPECT_EQ(msgs.shown[0], QLatin1String(c.message));
        EXPECT_FALSE(Form3->Load_Button->isVisible());
        EXPECT_FALSE(Form3->CPU1_Err_Image->pixmap().isNull());
        EXPECT_EQ(Form3->CPU1_Err_Image->toolTip(), QLatin1String(c.hint));
        EXPECT_EQ(Form3->focusWidget(), Form3->Quit_Button);
    }
}

// What hovering over `mark` shows: its hint, or nothing.
QString Hint_On_Hover(QLabel* mark)
{
    // A tip that is hidden goes after a short delay.
    QToolTip::hideText();
    // Waits up to 5 s for any earlier tip to go, so it is not read as this mark's tip.
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
    const QPoint at(7, 7);
    // A tooltip help event at (7, 7) inside the mark, with that point's global position.
    QHelpEvent hover(QEvent::ToolTip, at, mark->mapToGlobal(at));
    QApplication::sendEvent(mark, &hover);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// An error mark explains itself while it is set; an empty mark says nothing,
// before it was ever set and after it was cleared.
TEST_F(Start_Page, ErrorMarksHintOnlyWhileTheyAreSet)
{
    testsupport::Message_Watcher msgs;
    Form3->Show_Page(Form3->Start_Panel);
    // Each mark with what sets (true) or clears (false) it.
    const struct {
        QLabel* mark;
        std::function<void(bool)> set;
        const char* hint;
    } cases[] = {
        {Form3->CPU1_Err_Image,
         [](bool on) {
             // The product check runs in Button3Click, so this mark is set and cleared there: 6100
             // sets it and 6101 clears it.
             Form3->KX_Number[1] = on ? 6100 : 6101;
             Form3->Button3Click();
         },
         "Product Mismatch!"},
        {Form3->CPU2_Err_Image,
         [](bool on) {
             // CPU-2's gate lies between 99 and 100.
             Form3->FW_Version[2] = on ? 99 : 100;
             Form3->Refresh_Update_Flags();
         },
         "Current firmware is not upgradeable"},
        {Form3->HMI_Err_Image,
         [](bool on) {
             // The HMI's gate lies between 104 and 105.
             Form3->FW_Version[3] = on ? 104 : 105;
             Form3->Refresh_Update_Flags();
         },
         "Current firmware is not upgradeable"},
    };
    for (const auto& c : cases) {
        const std::string name = c.mark->objectName().toStdString();
        // Each mark is checked three times in order: never set, set, then cleared with no pixmap
        // left.
        EXPECT_EQ(Hint_On_Hover(c.mark), QString()) << name << " never set";
        c.set(true);
        EXPECT_EQ(Hint_On_Hover(c.mark), QLatin1String(c.hint)) << name << " set";
        c.set(false);
        EXPECT_TRUE(c.mark->pixmap().isNull()) << name;
        EXPECT_EQ(Hint_On_Hover(c.mark), QString()) << name << " cleared";
    }
    // Hides the last tip so it does not outlast the test.
    QToolTip::hideText();
}

TEST_F(Start_Page, TabsShowOneReleaseNoteListEach)
{
    Form3->Show_Page(Form3->Start_Panel);
    const std::array<QListWidget*, 3> lists = {Form3->RevNotes1_ListBox, Form3->RevNotes2_ListBox,
                                               Form3->RevNotes3_ListBox};
    for (int tab : {1, 2, 0, 7, -1}) {
        Form3->TabSet1Change(tab);
        // Tabs 7 and -1 come after tab 0. Since they change nothing, list 0 is still the one
        // showing.
        const int expected = (tab >= 0 && tab <= 2) ? tab : 0;  // other indices change nothing
        for (int i = 0; i < 3; ++i) EXPECT_EQ(lists[static_cast<std::size_t>(i)]->isVisible(), i == expected) << tab;
    }
}

TEST_F(Start_Page, CtrlClickOnUpgradeVersionTurnsAllModeOn)
{
    // Versions equal to the package's leave nothing to update, so Load is hidden.
    Form3->FW_Version = {0, 230, 224, 112};  // everything current
    Form3->Refresh_Update_Flags();
    EXPECT_TRUE(Form3->Load_Button->isHidden());
    // Hold Ctrl down as the window system reports it.
    QWindow* window = Form3->windowHandle();
    ASSERT_NE(window, nullptr);
    // The key goes to the native window, so Ctrl_Key_Down sees it as the window system reports it.
    QTest::keyPress(window, Qt::Key_Control, Qt::ControlModifier);
    ASSERT_TRUE(Ctrl_Key_Down());
    // A Ctrl-click turns ALL mode on. Label8 and Load show, and all three flags are set even
    // though nothing is older.
    Form3->Label7Click();
    QTest::keyRelease(window, Qt::Key_Control, Qt::NoModifier);
    EXPECT_FALSE(Ctrl_Key_Down());
    EXPECT_TRUE(Update_All_Flag);
    EXPECT_FALSE(Form3->Label8->isHidden());
    EXPECT_FALSE(Form3->Load_Button->isHidden());
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_TRUE(Form3->PMem_Store[i].Update_Flag) << i;
    // Shift or Alt held is no Ctrl.
    QTest::keyPress(window, Qt::Key_Shift, Qt::ShiftModifier | Qt::AltModifier);
    EXPECT_FALSE(Ctrl_Key_Down());
    QTest::keyRelease(window, Qt::Key_Shift, Qt::NoModifier);
}

TEST_F(Start_Page, PlainClickOnUpgradeVersionLeavesAllMode)
{
    Form3->FW_Version = {0, 230, 224, 112};  // everything current
    Update_All_Flag = true;
    Form3->Label8->show();
    // A plain click turns ALL mode off again, and with everything current, Load hides.
    Form3->Label7Click();  // no Ctrl key held here
    EXPECT_FALSE(Update_All_Flag);
    EXPECT_TRUE(Form3->Label8->isHidden());
    EXPECT_TRUE(Form3->Load_Button->isHidden());
}

TEST_F(Start_Page, LoadFirmwareOpensTheUpgradePageAndPostsStepZero)
{
    struct Catcher : QObject {
        std::vector<int> steps;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // Records each upgrade-step event. It returns false so the window still handles the
            // event.
            if (e->type() == static_cast<QEvent::Type>(QEvent::User + Upgrade_Step_Message)) steps.push_back(0);
            return false;
        }
    } catcher;
    Form3->installEventFilter(&catcher);
    // An old line, so the clearing of the list shows in the count.
    Form3->Progress_ListBox->Add_Item(QStringLiteral("old line"));
    Form3->Show_Page(Form3->Start_Panel);
    Form3->Load_ButtonClick();
    EXPECT_EQ(Form3->Shown_Page(), Form3->Upgrade_Panel);
    EXPECT_EQ(Form3->Progress_ListBox->Count(), 0);
    EXPECT_EQ(Form3->CPU_Num, 2);
    // The step is posted, not sent, so it arrives only when events are processed.
    QApplication::processEvents();
    EXPECT_EQ(catcher.steps.size(), 1u);
    Form3->removeEventFilter(&catcher);
}

// A package whose CPU-1 product the updater does not know: one message,
// and start-up reports the exit code instead of going on.
TEST(Startup, UnknownProductEndsTheProgramAfterOneMessage)
{
    testpkg::Test_Package pkg;
    // KX_NUM_1 = 1234 gives a CPU-1 product the updater does not know.
    pkg.Put_Word(QStringLiteral("KX_NUM_1"), 1234);
    firmware::Set_Default_Package_Root(pkg.Root());
    testsupport::Message_Watcher msgs;
    const int rc = Create_Forms();
    // The shipped root is restored before any assertion can return early, so later tests do not
    // run on the test package.
    firmware::Set_Default_Package_Root(QString::fromLatin1(firmware::kShipped_Package_Root));
    EXPECT_EQ(rc, firmware::kExit_Unknown_Product);
    ASSERT_EQ(msgs.shown.size(), 1);
    EXPECT_EQ(msgs.shown[0], QStringLiteral("Unknown Product!\nTerminating Program...."));
    Destroy_Forms();
}

TEST(Startup, APackageMissingOneOfItsResourcesEndsTheProgram)
{
    testpkg::Test_Package pkg;
    // Removes HFILE_3. The message names it, checked without regard to case.
    pkg.Remove(QStringLiteral("HFILE_3"));
    firmware::Set_Default_Package_Root(pkg.Root());
    testsupport::Message_Watcher msgs;
    const int rc = Create_Forms();
    firmware::Set_Default_Package_Root(QString::fromLatin1(firmware::kShipped_Package_Root));
    EXPECT_NE(rc, 0);
    ASSERT_EQ(msgs.shown.size(), 1);
    EXPECT_TRUE(msgs.shown[0].contains(QStringLiteral("HFile_3"), Qt::CaseInsensitive)) << msgs.shown[0].toStdString();
    Destroy_Forms();
}

}  // namespace
