#pragma once
// Small desktop helpers the whole updater calls: the program's own version
// block, the message-pumping delay, the restyled message dialog, the Ctrl
// key, and the texts' line-break convention.

#include <QMessageBox>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <string>

class QWidget;

// The values read from the program's version block, in Version_Keys order.
// Every entry reads "N/A" until a value is found.
extern std::array<QString, 10> Version_Info;
extern const std::array<const char*, 10> Version_Keys;

// Fills Version_Info from the running program's own file.
void Read_Version_Info();
// The same for another file; tests point it at files they write.
void Read_Version_Info(const std::string& exePath);

// The caption of the program's version label: the file version 1.4.2.17
// reads "v1.4.2 (b 17)"; a version without a "." reads "v (b " + it + ")".
QString Version_Caption(const QString& fileVersion);

// The factor a form designed for a 1024 x 768 screen is scaled by on a
// screen of the given size: numerator over denominator (equal: unscaled).
struct Scale_Factor {
    int numerator;
    int denominator;
};
Scale_Factor Screen_Scale_Factor(int width, int height);
void Scale_Form_To_Screen(QWidget* form, int width, int height);

// Returns after `milliseconds`, dispatching the main thread's events
// meanwhile (so handlers may re-enter). 0 or less returns at once and
// dispatches nothing. Once the application has been asked to quit, a
// delay ends at once: the program is on its way out.
void Pumped_Delay(std::int32_t milliseconds);

// The updater's own fixed waits (the 8 s CPU-1 restart, the 100 ms pauses)
// pass through this, so that tests can run whole upgrades quickly. The
// updater never changes the factor: it is 1.
int Scaled_Wait(int milliseconds);
void Set_Wait_Scale(double factor);

// Closing the window asks the application to quit through this, so that
// every wait in progress ends and no new wait blocks.
void Request_Application_Quit();
// Emits `requested` when the application is asked to quit, so that a wait in
// progress ends also where no outer event loop is running (tools, tests).
class Quit_Notifier : public QObject {
    Q_OBJECT
signals:
    void requested();
};
Quit_Notifier& Quit_Requests();
bool Application_Quitting();
void Reset_Application_Quitting();  // for tests that go on after a close

// Dialog types in the order of the platform's message dialog.
enum class TMsgDlgType { mtWarning = 0, mtError, mtInformation, mtConfirmation, mtCustom };

// Modal results: 1 is OK, as everywhere in the updater.
enum TModalResult : std::uint16_t {
    mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5,
    mrYes = 6, mrNo = 7, mrAll = 8, mrNoToAll = 9, mrYesToAll = 10,
};

// The system sound each dialog type beeps with (the platform's beep codes).
std::uint32_t Dialog_Beep_Code(TMsgDlgType type);

// The modal result a standard button of a dialog gives.
std::uint16_t Modal_Result_Of(QMessageBox::StandardButton button);

// Beeps, shows a restyled standard message dialog modally and returns its
// modal result.
std::uint16_t Styled_Message_Dlg(const QString& msg, TMsgDlgType dlgType,
                                 QMessageBox::StandardButtons buttons);

// True while either Ctrl key is held down.
bool Ctrl_Key_Down();

// The updater's texts write a line break as a lone CR; Qt would draw that as
// a space. This is the text as a label or dialog shows it.
QString Display_Text(const QString& text);
