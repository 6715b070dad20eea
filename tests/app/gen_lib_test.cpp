/*
 * Checks the helpers in the app's general library against fixed examples: version captions,
 * reading ten version strings into the global Version_Info array, screen scale factors and form
 * scaling, the event-pumping delay and its quit flag, styled message dialogs, beep codes and
 * line-break conversion. The ReadVersionInfo tests write a temporary ELF file with a version
 * section through the test-support helpers and read it back. Read_Version_Info overwrites the
 * shared Version_Info array on each call. The PumpedDelay fixture clears the quit flag before and
 * after each test, so a quit request cannot leak into later tests.
 */
#include "app/util/gen_lib.h"
#include "platform/version_block.h"
#include "tests/support/elf_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(VersionCaption, BuildsTheConnectPageLabel)
{
    const struct {
        const char* fileVersion;
        const char* caption;
    } cases[] = {
        {"1.4.2.17", "v1.4.2 (b 17)"},
        {"2.0", "v2 (b 0)"},
        {"12", "v (b 12)"},    // no "." at all
        {"N/A", "v (b N/A)"},  // no version block
        {"1.2.", "v1.2 (b )"},
        {"", "v (b )"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Version_Caption(QString::fromLatin1(c.fileVersion)), QString::fromLatin1(c.caption)) << c.fileVersion;
}

// Each test process writes its own file, named after its pid, so parallel runs do not overwrite
// each other's fixture. TearDown deletes it.
class ReadVersionInfo : public ::testing::Test {
protected:
    std::string path_ = (std::filesystem::temp_directory_path() / ("rvi-" + std::to_string(::getpid()))).string();
    void TearDown() override { std::filesystem::remove(path_); }

    // Each entry is a key path and its value, passed on to the test-support builder of a version
    // block.
    void WriteBlock(std::initializer_list<std::pair<std::string_view, std::string_view>> entries)
    {
        testsupport::WriteElfWithSection(path_, platform::kVersionSection, testsupport::VersionBlock(entries));
    }
};

// The updater binary built with this project must carry its own block. Entry 2 must equal the
// project version, and no entry may fall back to "N/A".
TEST_F(ReadVersionInfo, ReadsTheUpdatersOwnBlock)
{
    Read_Version_Info(ORVANE_UPDATER_PATH);
    EXPECT_EQ(Version_Info[2], QStringLiteral(ORVANE_PROJECT_VERSION));
    EXPECT_EQ(Version_Info[7], QStringLiteral("Orvane Firmware Updater"));
    for (const QString& v : Version_Info) EXPECT_NE(v, QStringLiteral("N/A"));
}

TEST_F(ReadVersionInfo, LooksUpStringsUnderTheTranslationFound)
{
    // A block in another language and code page: only its own strings count.
    WriteBlock({{"\\VarFileInfo\\Translation", "040904B0"},
                {"\\StringFileInfo\\080904E4\\FileVersion", "9.9.9.9"},
                {"\\StringFileInfo\\040904B0\\FileVersion", "3.1.4.1"},
                {"\\StringFileInfo\\040904B0\\CompanyName", "Orvane"}});
    Read_Version_Info(path_);
    EXPECT_EQ(Version_Info[0], QStringLiteral("Orvane"));
    EXPECT_EQ(Version_Info[2], QStringLiteral("3.1.4.1"));
    EXPECT_EQ(Version_Info[9], QStringLiteral("N/A"));
}

// Filling the array with "stale" first shows that a failed read resets every entry to "N/A" rather
// than keeping old values.
TEST_F(ReadVersionInfo, AllTenStayNAWithoutABlockOrTranslation)
{
    // No section at all (this test program carries none), then a block
    // without a translation entry.
    Version_Info.fill(QStringLiteral("stale"));
    // The running test executable has no version section, which exercises the missing-section
    // path.
    Read_Version_Info(platform::OwnExecutablePath());
    for (const QString& v : Version_Info) EXPECT_EQ(v, QStringLiteral("N/A"));

    WriteBlock({{"\\StringFileInfo\\080904E4\\FileVersion", "1.2.3.4"}});
    Version_Info.fill(QStringLiteral("stale"));
    Read_Version_Info(path_);
    for (const QString& v : Version_Info) EXPECT_EQ(v, QStringLiteral("N/A"));
}

// The block is assembled by hand so that exactly the first nine Version_Keys are present under the
// translation 080904E4.
TEST_F(ReadVersionInfo, AMissingKeyLeavesOnlyThatEntryNA)
{
    const char* values[] = {"Orvane", "Updater", "1.4.2.17", "upd", "(c)", "TM", "upd.exe", "Orvane FU", "1.4"};
    std::vector<std::pair<std::string, std::string>> owned;
    for (std::size_t i = 0; i < 9; ++i)
        owned.emplace_back(std::string("\\StringFileInfo\\080904E4\\") + Version_Keys[i], values[i]);
    std::string block = testsupport::VersionBlock({{"\\VarFileInfo\\Translation", "080904E4"}});
    block.pop_back();  // the terminator goes after the strings
    // Each string is appended as key, NUL, value, NUL. A final NUL then ends the block, replacing
    // the one popped above.
    for (const auto& [k, v] : owned) block.append(k).append(1, '\0').append(v).append(1, '\0');
    block.push_back('\0');
    testsupport::WriteElfWithSection(path_, platform::kVersionSection, block);

    Read_Version_Info(path_);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(Version_Info[i], QLatin1String(values[i])) << Version_Keys[i];
    EXPECT_EQ(Version_Info[9], QStringLiteral("N/A"));
}

// The reference is 1024x768. A 1920x1080 screen is wider than 4:3, so it scales by height,
// 1080/768. A 1280x1024 screen is narrower, so it scales by width, 1280/1024. The 1366x768 case is
// expected as 1/1.
TEST(ScaleFormToScreen, FactorsForCommonScreens)
{
    const struct {
        int w, h, num, den;
    } cases[] = {
        {1024, 768, 1024, 1024},  // exactly 4:3: unchanged
        {1280, 1024, 1280, 1024}, // narrower than 4:3: by width
        {1920, 1080, 1080, 768},  // wider: by height
        {1366, 768, 1, 1},        // wider at 768: unscaled
        {800, 600, 800, 1024},
    };
    for (const auto& c : cases) {
        const Scale_Factor f = Screen_Scale_Factor(c.w, c.h);
        EXPECT_EQ(f.numerator, c.num) << c.w << "x" << c.h;
        EXPECT_EQ(f.denominator, c.den) << c.w << "x" << c.h;
    }
}

// At 1920x1080 the factor is 1080/768. The 400 px width becomes 400*1080/768 = 562 in integer
// math, and the 10 pt font becomes about 14.06 pt.
TEST(ScaleFormToScreen, ScalesPositionsSizesAndFonts)
{
    QWidget form;
    form.resize(400, 200);
    QFont f = form.font();
    f.setPointSize(10);
    form.setFont(f);
    auto* label = new QLabel(QStringLiteral("x"), &form);
    label->setGeometry(100, 50, 80, 20);
    Scale_Form_To_Screen(&form, 1920, 1080);  // 1080/768
    EXPECT_EQ(form.width(), 400 * 1080 / 768);
    EXPECT_EQ(label->geometry(), QRect(100 * 1080 / 768, 50 * 1080 / 768, 80 * 1080 / 768, 20 * 1080 / 768));
    EXPECT_NEAR(label->font().pointSizeF(), 10.0 * 1080 / 768, 0.01);
}

class PumpedDelay : public ::testing::Test {
protected:
    void SetUp() override { Reset_Application_Quitting(); }
    void TearDown() override { Reset_Application_Quitting(); }
};

// One timer event and one queued call must both run during the delay. The 195 ms floor allows for
// timer granularity, and the 5000 ms ceiling catches a hang.
TEST_F(PumpedDelay, ReturnsAfterItsTimeAndDispatchesMeanwhile)
{
    int dispatched = 0;
    QTimer::singleShot(20, [&] { ++dispatched; });
    QMetaObject::invokeMethod(qApp, [&] { ++dispatched; }, Qt::QueuedConnection);
    QElapsedTimer t;
    t.start();
    Pumped_Delay(200);
    EXPECT_GE(t.elapsed(), 195);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(dispatched, 2);
}

// A non-positive delay returns at once without processing queued events.
TEST_F(PumpedDelay, ZeroOrNegativeReturnsAtOnceWithoutDispatching)
{
    for (int ms : {0, -1, -100000}) {
        bool dispatched = false;
        QMetaObject::invokeMethod(qApp, [&] { dispatched = true; }, Qt::QueuedConnection);
        QElapsedTimer t;
        t.start();
        Pumped_Delay(ms);
        EXPECT_LT(t.elapsed(), 100) << ms;
        EXPECT_FALSE(dispatched) << ms;
        // Draining here runs the queued lambda while its captured local still exists, before the
        // next loop iteration.
        QCoreApplication::processEvents();  // drain before the next case
        EXPECT_TRUE(dispatched);
    }
}

// A quit request raised during a long delay ends it early. Because the quit flag stays set
// afterwards, the second 30 s delay returns almost at once.
TEST_F(PumpedDelay, AQuitRequestEndsTheDelay)
{
    QTimer::singleShot(20, [] { Request_Application_Quit(); });
    QElapsedTimer t;
    t.start();
    Pumped_Delay(30000);
    EXPECT_LT(t.elapsed(), 10000);
    // And a delay asked for afterwards does not block: the program is closing.
    t.restart();
    Pumped_Delay(30000);
    EXPECT_LT(t.elapsed(), 1000);
}

TEST(StyledMessageDlg, ReturnsTheModalResultOfTheButtonPressed)
{
    const struct {
        QMessageBox::StandardButton press;
        std::uint16_t result;
    } cases[] = {{QMessageBox::Ok, mrOk}, {QMessageBox::Yes, mrYes}, {QMessageBox::No, mrNo},
                 {QMessageBox::Cancel, mrCancel}};
    for (const auto& c : cases) {
        QString shownText, shownTitle;
        // Styled_Message_Dlg blocks in the dialog's modal loop, so this zero-delay timer fires
        // while the box is showing. It records the text and title, then presses the button for
        // this case.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            shownText = box->text();
            shownTitle = box->windowTitle();
            box->button(c.press)->click();
        });
        const auto result = Styled_Message_Dlg(QStringLiteral("Unknown Product!\rTerminating Program...."),
                                               TMsgDlgType::mtConfirmation,
                                               QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No |
                                                   QMessageBox::Cancel);
        EXPECT_EQ(result, c.result);
        // The "\r" in the message must be shown as a newline.
        EXPECT_EQ(shownText, QStringLiteral("Unknown Product!\nTerminating Program...."));
        EXPECT_TRUE(shownTitle.startsWith(QLatin1Char(' ')));
    }
}

// Each dialog type maps to its own fixed beep code.
TEST(StyledMessageDlg, OneBeepPerDialogType)
{
    EXPECT_EQ(Dialog_Beep_Code(TMsgDlgType::mtWarning), 0x30u);
    EXPECT_EQ(Dialog_Beep_Code(TMsgDlgType::mtError), 0x10u);
    EXPECT_EQ(Dialog_Beep_Code(TMsgDlgType::mtInformation), 0x00u);
    EXPECT_EQ(Dialog_Beep_Code(TMsgDlgType::mtConfirmation), 0x20u);
    EXPECT_EQ(Dialog_Beep_Code(TMsgDlgType::mtCustom), 0x40u);
}

TEST(DisplayText, CarriageReturnsBecomeLineBreaks)
{
    // Every "\r" becomes "\n", and a "\r\n" pair collapses to a single "\n".
    EXPECT_EQ(Display_Text(QStringLiteral("A\r\rB")), QStringLiteral("A\n\nB"));
    EXPECT_EQ(Display_Text(QStringLiteral("A\r\nB")), QStringLiteral("A\nB"));
    EXPECT_EQ(Display_Text(QStringLiteral("plain")), QStringLiteral("plain"));
}

}  // namespace
