// The keyboard reaches only what the page in front shows: the off-page work
// controls (Button3, the memos, the work lists) and the controls kept hidden
// take no focus, so Tab, Space and Enter can never click Button3 (which shows
// the Start page) or start a second run from the Upgrade page.
#include "tests/app/upgrade_run.h"
#include "tests/support/qt_print.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Whether `w` is a control the engineer can see: on the page in front and
// inside the one-page client area.
bool On_The_Shown_Page(QWidget* w)
{
    if (!w || !w->isVisible() || !Form3->Shown_Page()->isAncestorOf(w)) return false;
    return Form3->rect().contains(QRect(w->mapTo(Form3, QPoint(0, 0)), w->size()));
}

QWidget* Focus()
{
    if (QWidget* w = QApplication::focusWidget()) return w;
    return Form3->focusWidget();
}

// A key as the engineer presses it: to whatever has the focus.
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = Focus();
    QTest::keyClick(target ? target : Form3, key, modifiers);
}

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset_Application_Quitting();
        ASSERT_EQ(Create_Forms(), 0);
        Form3->show();
        Form3->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form3));
    }
    void TearDown() override
    {
        Destroy_Forms();
        Reset_Application_Quitting();
        Update_All_Flag = false;
    }
};

struct Page_Case {
    const char* name;
    std::function<void()> show;
};

void PrintTo(const Page_Case& c, std::ostream* os)
{
    *os << c.name;
}

class Tab_Order : public Keyboard, public ::testing::WithParamInterface<Page_Case> {};

TEST_P(Tab_Order, StopsOnlyOnControlsOfThePageShown)
{
    GetParam().show();
    QApplication::processEvents();
    // Twice round in each direction: every stop there is, and the wrap.
    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        for (int i = 0; i < 24; ++i) {
            Press(key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
            QWidget* w = Focus();
            ASSERT_NE(w, nullptr);
            EXPECT_TRUE(On_The_Shown_Page(w)) << GetParam().name << ": " << w->objectName().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Tab_Order,
    ::testing::Values(Page_Case{"Connect", [] { Form3->Connect_ToggleButton->setFocus(); }},
                      Page_Case{"Scan_failed",
                                [] {
                                    Form3->Show_Page(Form3->Scan_Panel);
                                    Form3->Retry_Panel->show();
                                    Form3->TryAgain_Button->setFocus();
                                }},
                      Page_Case{"Start",
                                [] {
                                    Form3->Show_Page(Form3->Start_Panel);
                                    Form3->Load_Button->show();
                                    Form3->Load_Button->setFocus();
                                }},
                      Page_Case{"Upgrade_running",
                                [] {
                                    Form3->Show_Page(Form3->Upgrade_Panel);
                                    Form3->Progress_ListBox->setFocus();
                                }},
                      Page_Case{"Upgrade_ended",
                                [] {
                                    Form3->Show_Page(Form3->Upgrade_Panel);
                                    Form3->Quit_Button2->show();
                                    Form3->Quit_Button2->setFocus();
                                }}),
    [](const ::testing::TestParamInfo<Page_Case>& p) { return std::string(p.param.name); });

// Counts the upgrade step messages with step 0 that reach the window.
struct Step_Zero_Counter : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == TStep_Event::Type_Of(Upgrade_Step_Message) && static_cast<TStep_Event*>(e)->Step == 0)
            ++count;
        return false;
    }
};

// Tab, Space and Enter pressed on whatever has the focus, all through a run:
// the run goes on undisturbed on its page and ends with its usual lines.
TEST(Keyboard_Run, KeysPressedDuringARunLeaveItAlone)
{
    testsupport::Upgrade_Run run(testsupport::Only_HMI_Old_Unit());
    ASSERT_TRUE(run.Scan());
    Form3->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form3));

    Step_Zero_Counter steps;
    Form3->installEventFilter(&steps);
    QStringList pages;
    QObject::connect(Form3, &TForm3::Page_Shown, [&](QWidget* page) { pages << page->objectName(); });
    QStringList strayFocus;
    const Qt::Key keys[] = {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Backtab};
    int pressed = 0;
    QTimer typist;
    QObject::connect(&typist, &QTimer::timeout, [&] {
        // Once Quit shows the run is over; Space would then quit, rightly.
        if (!Form3->Upgrade_Running || Form3->Quit_Button2->isVisible()) return;
        const Qt::Key key = keys[pressed++ % std::size(keys)];
        Press(key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        if (QWidget* w = Focus(); !On_The_Shown_Page(w)) strayFocus << (w ? w->objectName() : QStringLiteral("none"));
    });
    typist.start(5);
    ASSERT_TRUE(run.Upgrade());
    typist.stop();
    Form3->removeEventFilter(&steps);

    EXPECT_GT(pressed, 20);
    EXPECT_EQ(steps.count, 1);
    EXPECT_EQ(pages, QStringList{QStringLiteral("Upgrade_Panel")});
    EXPECT_TRUE(strayFocus.isEmpty()) << strayFocus.join(' ').toStdString();
    testsupport::Expect_Only_HMI_Run_Undisturbed(run);
}

}  // namespace
