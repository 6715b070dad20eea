/*
 * Desktop helpers built on file-scope state: the version strings, the scaling of forms to the
 * screen, a quit flag and notifier, and a restyled message dialog. Request_Application_Quit sets
 * the flag, emits the notifier's signal and quits the application's loop, so a Pumped_Delay
 * already running ends and a later one never starts. Styled_Message_Dlg beeps, picks an icon and
 * caption for its type, scales the box to the primary screen and turns the clicked button into a
 * modal result.
 */
#include "app/util/gen_lib.h"

#include "platform/version_block.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <vector>

std::array<QString, 10> Version_Info;

const std::array<const char*, 10> Version_Keys = {
    "CompanyName", "FileDescription", "FileVersion",  "InternalName", "LegalCopyright",
    "LegalTradeMarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments",
};

void Read_Version_Info()
{
    Read_Version_Info(platform::OwnExecutablePath());
}

void Read_Version_Info(const std::string& exePath)
{
    // Every entry is reset first, so a missing file, block or translation leaves all ten as N/A,
    // and a key the block lacks leaves only that entry so.
    Version_Info.fill(QStringLiteral("N/A"));

    const std::uint32_t size = platform::GetFileVersionInfoSize(exePath);
    if (size == 0) return;
    std::vector<char> block(size);  // released on every return
    if (!platform::GetFileVersionInfo(exePath, block)) return;

    const auto translation = platform::QueryTranslation(block);
    if (!translation) return;
    // Gives four upper-case hex digits with leading zeros: language 0x409 and code page 1252 give
    // the prefix StringFileInfo\040904E4\.
    auto hex4 = [](std::uint16_t v) { return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper(); };
    const QString prefix = QStringLiteral("StringFileInfo\\") + hex4(translation->language) +
                           hex4(translation->codePage) + QStringLiteral("\\");

    for (std::size_t i = 0; i < Version_Keys.size(); ++i) {
        const QString key = prefix + QLatin1String(Version_Keys[i]);
        if (const auto value = platform::QueryVersionString(block, key.toStdString()))
            Version_Info[i] = QString::fromStdString(*value);
    }
}

QString Version_Caption(const QString& fileVersion)
{
    const qsizetype p = fileVersion.lastIndexOf(QLatin1Char('.')) + 1;  // 1-based; 0 = none
    const QString head = p > 0 ? fileVersion.left(p - 1) : QString();
    return QStringLiteral("v") + head + QStringLiteral(" (b ") + fileVersion.mid(p) + QStringLiteral(")");
}

Scale_Factor Screen_Scale_Factor(int width, int height)
{
    // A screen no wider than 4:3 scales by width/1024 (1280 x 1024 gives 1280/1024); a wider one
    // scales by height/768 (1920 x 1080 gives 1080/768).
    if (static_cast<double>(width) / static_cast<double>(height) <= 4.0 / 3.0) return {width, 1024};
    if (height != 768) return {height, 768};
    return {1, 1};
}

namespace {

int Scaled(int v, Scale_Factor f)
{
    // The value is widened so that the product cannot overflow int before the division, which
    // truncates toward zero.
    return static_cast<int>(static_cast<long long>(v) * f.numerator / f.denominator);
}

}  // namespace

void Scale_Form_To_Screen(QWidget* form, int width, int height)
{
    if (!form || width <= 0 || height <= 0) return;
    const Scale_Factor f = Screen_Scale_Factor(width, height);
    // A 1024 x 768 screen gives 1024/1024, which leaves the form untouched.
    if (f.numerator == f.denominator) return;

    // Positions, sizes and fonts of the form and of every control on it; a
    // control that a layout places only gets its font scaled.
    auto scaleFont = [f](QWidget* w) {
        QFont font = w->font();
        // A point size keeps its fraction, and a pixel size goes through the integer Scaled. A
        // font with neither is set back unchanged.
        if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * f.numerator / f.denominator);
        else if (font.pixelSize() > 0) font.setPixelSize(Scaled(font.pixelSize(), f));
        w->setFont(font);
    };
    // findChildren returns descendants at every depth. Each geometry is relative to its own
    // parent, so each level scales in its own coordinates.
    for (QWidget* child : form->findChildren<QWidget*>()) {
        scaleFont(child);
        const QWidget* parent = child->parentWidget();
        if (parent && !parent->layout()) {
            const QRect g = child->geometry();
            child->setGeometry(Scaled(g.x(), f), Scaled(g.y(), f), Scaled(g.width(), f), Scaled(g.height(), f));
        }
    }
    scaleFont(form);
    form->resize(Scaled(form->width(), f), Scaled(form->height(), f));
}

namespace {
std::atomic<bool> quitting{false};
double waitScale = 1.0;
}  // namespace

int Scaled_Wait(int milliseconds)
{
    // The result truncates: with a factor of 0.01, 150 ms becomes 1 ms and 50 ms becomes 0, which
    // Pumped_Delay returns from at once.
    return static_cast<int>(milliseconds * waitScale);
}

void Set_Wait_Scale(double factor)
{
    waitScale = factor > 0 ? factor : 1.0;
}

Quit_Notifier& Quit_Requests()
{
    static Quit_Notifier notifier;
    return notifier;
}

void Request_Application_Quit()
{
    // The flag is set before the signal, so any slot the signal runs, and any later Pumped_Delay,
    // already sees it.
    quitting = true;
    emit Quit_Requests().requested();
    // Ends the outer loop and every nested wait's loop of the main thread.
    QCoreApplication::quit();
}

bool Application_Quitting()
{
    return quitting;
}

void Reset_Application_Quitting()
{
    quitting = false;
}

void Pumped_Delay(std::int32_t milliseconds)
{
    if (milliseconds <= 0 || quitting) return;
    // The loop sleeps until an event arrives or the deadline passes; it is
    // also ended when the application is asked to quit.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    // Both the timer and the quit signal end this one local loop. The timer and the connections go
    // when these locals are destroyed on return.
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&Quit_Requests(), &Quit_Notifier::requested, &loop, &QEventLoop::quit);
    deadline.start(milliseconds);
    loop.exec();
}

std::uint32_t Dialog_Beep_Code(TMsgDlgType type)
{
    static constexpr std::array<std::uint32_t, 5> codes = {
        0x30,  // warning: exclamation
        0x10,  // error: hand
        0x00,  // information: default beep
        0x20,  // confirmation: question
        0x40,  // custom: asterisk
    };
    return codes.at(static_cast<std::size_t>(type));
}

std::uint16_t Modal_Result_Of(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Ok: return mrOk;
    case QMessageBox::Cancel: return mrCancel;
    case QMessageBox::Abort: return mrAbort;
    case QMessageBox::Retry: return mrRetry;
    case QMessageBox::Ignore: return mrIgnore;
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    case QMessageBox::YesToAll: return mrYesToAll;
    case QMessageBox::NoToAll: return mrNoToAll;
    default: return mrNone;
    }
}

std::uint16_t Styled_Message_Dlg(const QString& msg, TMsgDlgType dlgType, QMessageBox::StandardButtons buttons)
{
    // Qt has one beep for every type; Dialog_Beep_Code names the sound a
    // platform with several plays.
    QApplication::beep();

    static const QMessageBox::Icon icons[] = {QMessageBox::Warning, QMessageBox::Critical,
                                              QMessageBox::Information, QMessageBox::Question,
                                              QMessageBox::NoIcon};
    static const char* const captions[] = {"Warning", "Error", "Information", "Confirm", nullptr};
    const auto t = static_cast<std::size_t>(dlgType);
    // mtCustom has no caption, so the application's name is used. Every title gets a leading
    // space.
    const QString caption = captions[t] ? QLatin1String(captions[t]) : QApplication::applicationName();

    QMessageBox box(icons[t], QStringLiteral(" ") + caption, Display_Text(msg), buttons,
                    QApplication::activeWindow());
    // Requests a tool window with a title bar only, without minimise, maximise or close buttons.
    box.setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setFont(QFont(QStringLiteral("Tahoma")));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize s = screen->size();
        Scale_Form_To_Screen(&box, s.width(), s.height());
    }
    // Long messages stay on one line up to 1000 pixels before they wrap.
    for (QLabel* label : box.findChildren<QLabel*>()) label->setMaximumWidth(1000);

    box.exec();
    // When no button was clicked, standardButton gives NoButton, which maps to mrNone.
    const auto clicked = box.standardButton(box.clickedButton());
    return Modal_Result_Of(clicked);
}

bool Ctrl_Key_Down()
{
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

QString Display_Text(const QString& text)
{
    QString t = text;
    // CRLF is replaced before a lone CR, so a Windows break becomes one newline, not two.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return t;
}
