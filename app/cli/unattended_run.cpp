#include "app/cli/unattended_run.h"

#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/cli/run_outcome.h"
#include "app/util/gen_lib.h"
#include "app/window/version_overview.h"
#include "app/window/widgets.h"
#include "comms/kbrn_comms.h"
#include "platform/latency_timer.h"
#include "platform/port.h"

#include <QApplication>
#include <QEvent>
#include <QJsonArray>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>

namespace {

// The scan's texts for a unit of another make.
const QString kWrong_Make = QStringLiteral("(Wrong Manufacturer)");
constexpr int kSettle_Poll_Ms = 10;
constexpr std::chrono::milliseconds kSecond_Interrupt{3000};

QJsonValue Version_Or_Null(std::uint16_t hundredths)
{
    return hundredths == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(cli::Plain_Version(hundredths));
}

QJsonValue Model_Or_Null(std::uint16_t model)
{
    return model == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(model);
}

// The label's text as one paragraph of lines.
QString Plain(QString text)
{
    return text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

}  // namespace

TUnattended_Run::TUnattended_Run(TForm3& form, Settings settings, Sink sink, QObject* parent)
    : QObject(parent), form_(form), settings_(settings), sink_(std::move(sink))
{
    settle_.setInterval(kSettle_Poll_Ms);
    connect(&settle_, &QTimer::timeout, this, [this] { Start_Page_Settled(); });
    connect(&form_, &TForm3::Scan_Logged, this, [this](const QString& line) { Emit("scan", {{"line", line}}); });
    connect(&form_, &TForm3::Page_Shown, this, [this](QWidget* page) {
        if (page == form_.Start_Panel && !Done()) settle_.start();
    });
    connect(form_.Progress_ListBox, &TProgress_ListBox::Line_Changed, this, [this](int index, const QString& text) {
        Emit("line", {{"index", index}, {"text", text}});
    });
    connect(form_.Progress_ListBox, &TProgress_ListBox::Bar_Changed, this, [this](int index, double percent) {
        // One event per whole percent, not per block.
        if (index < 0) return;
        if (lastPercent_.size() <= static_cast<std::size_t>(index)) lastPercent_.resize(index + 1, -1);
        const int whole = static_cast<int>(std::floor(percent));
        if (whole == lastPercent_[static_cast<std::size_t>(index)]) return;
        lastPercent_[static_cast<std::size_t>(index)] = whole;
        Emit("progress", {{"index", index}, {"percent", whole}});
    });
    form_.Retry_Panel->installEventFilter(this);
    form_.Quit_Button2->installEventFilter(this);
    form_.KbrnComms1->OnWriting = [this](platform::Port* port) { Writing(port); };
}

TUnattended_Run::~TUnattended_Run()
{
    if (form_.KbrnComms1 != nullptr) form_.KbrnComms1->OnWriting = nullptr;
}

void TUnattended_Run::Start()
{
    clock_.start();
    if (settings_.drive) QTimer::singleShot(0, this, [this] { form_.Connect_ToggleButton->click(); });
}

void TUnattended_Run::Emit(QString name, QJsonObject fields)
{
    // The result is the last event: what the window still does on its way
    // out (a line marked as the closed port fails its request) comes after
    // the run has ended.
    if (!sink_ || ended_) return;
    ended_ = name == QStringLiteral("result");
    QJsonObject e;
    e.insert(QStringLiteral("event"), name);
    e.insert(QStringLiteral("time"), std::round(static_cast<double>(clock_.nsecsElapsed()) / 1e6) / 1e3);
    for (auto it = fields.begin(); it != fields.end(); ++it) e.insert(it.key(), it.value());
    sink_(e);
}

bool TUnattended_Run::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Show || Done()) return false;
    if (watched == form_.Retry_Panel) {
        // After the scan's last handler has set its texts.
        QTimer::singleShot(0, this, [this] { Scan_Ended(); });
    } else if (watched == form_.Quit_Button2) {
        QTimer::singleShot(0, this, [this] { Upgrade_Ended(); });
    }
    return false;
}

TDialog_Answerer::TDialog_Answerer(std::function<void(const QString&)> told, QObject* parent)
    : QObject(parent), told_(std::move(told))
{
    qApp->installEventFilter(this);
}

TDialog_Answerer::~TDialog_Answerer()
{
    qApp->removeEventFilter(this);
}

bool TDialog_Answerer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Show) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog == nullptr || !dialog->isWindow()) return false;
    QString text;
    if (dialog == Msg_Form) text = Msg_Form->Label1->text();
    else if (auto* box = qobject_cast<QMessageBox*>(dialog)) text = box->text();
    if (told_) told_(Plain(text));
    // Answered from the dialog's own loop, once it runs.
    QTimer::singleShot(0, dialog, [dialog] {
        if (dialog == Msg_Form) {
            Msg_Form->OK_Button->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(dialog); box && box->defaultButton()) {
            box->defaultButton()->click();
        } else {
            dialog->reject();
        }
    });
    return false;
}

QJsonObject TUnattended_Run::Adapter_Fields() const
{
    const comms::TKbrnComms& port = *form_.KbrnComms1;
    // A --port device that is no USB adapter goes by its path, a network
    // port by its URL.
    const std::optional<double> roundTrip = port.Network_Round_Trip_Ms();
    return cli::Adapter_Object(form_.Scan_Only ? form_.Scan_Only->Name : QString::fromStdString(port.PortName()),
                               QString::fromStdString(port.DevicePath()),
                               roundTrip ? std::string() : platform::Usb_Tty_Of(port.DevicePath()),
                               port.LatencyTimer().ms, roundTrip);
}

void TUnattended_Run::Scan_Ended()
{
    if (Done()) return;
    const QString why = Plain(form_.Scan_Error_Label->text());
    Emit("message", {{"text", why}});
    if (!settings_.drive) return;  // the person may scan again
    if (why.contains(kWrong_Make)) Finish(cli::kExit_Cannot_Upgrade, QStringLiteral("cannot upgrade"));
    else Finish(cli::kExit_No_Unit, QStringLiteral("no unit found"));
}

void TUnattended_Run::Start_Page_Settled()
{
    // The secondaries' versions are read after the page has come up; a
    // message the page puts up is answered first.
    if (Done() || form_.KbrnComms1->Busy_Flag || QApplication::activeModalWidget() != nullptr) return;
    settle_.stop();
    Emit("adapter", Adapter_Fields());

    if (settings_.all) form_.Set_Update_All(true);
    const overview::Unit_Versions v = form_.Unit_Versions();
    const overview::CPU1_Gate gate = overview::Check_CPU1(v);
    const overview::Update_Decision d = overview::Refresh_Update_Flags(v);
    cpu2Marked_ = d.CPU2_Marked;
    hmiMarked_ = d.HMI_Marked;
    leftOut_ = d.CPU2_Marked || d.HMI_Marked;

    QJsonArray processors;
    for (std::size_t i = 1; i <= 3; ++i) {
        QString decision = form_.PMem_Store[i].Update_Flag ? QStringLiteral("upgrade") : QStringLiteral("up to date");
        if (i == 3 && !v.Has_HMI) decision = QStringLiteral("absent");
        if ((i == 2 && d.CPU2_Marked) || (i == 3 && d.HMI_Marked)) decision = QStringLiteral("not upgradeable");
        if (i == 1 && gate != overview::CPU1_Gate::Pass) decision = QStringLiteral("refused");
        processors.append(QJsonObject{{"name", outcome::Slot_Name(static_cast<int>(i))},
                                      {"model", Model_Or_Null(form_.KX_Number[i])},
                                      {"version", Version_Or_Null(form_.FW_Version[i])},
                                      {"package_model", Model_Or_Null(form_.New_KX_Number[i])},
                                      {"package_version", Version_Or_Null(form_.New_FW_Version[i])},
                                      {"decision", decision}});
    }
    Emit("versions", {{"processors", processors}, {"all", Update_All_Flag}});

    if (!settings_.drive) return;
    if (gate != overview::CPU1_Gate::Pass) {
        Finish(cli::kExit_Cannot_Upgrade, QStringLiteral("cannot upgrade"));
    } else if (settings_.check) {
        const outcome::Run_End end = outcome::Check_End(form_.Load_Button->isVisibleTo(&form_), leftOut_);
        Finish(end.Code, end.Outcome);
    } else if (!form_.Load_Button->isVisibleTo(&form_)) {
        // Nothing to program: the versions just read are the unit's own.
        if (settings_.verify) form_.Versions_Verified = true;
        Finish(leftOut_ ? cli::kExit_Left_Out : cli::kExit_Ok, QStringLiteral("up to date"));
    } else {
        form_.Load_Button->click();
    }
}

void TUnattended_Run::Upgrade_Ended()
{
    if (Done()) return;
    const TProgress_ListBox* list = form_.Progress_ListBox;
    QStringList captions;
    for (int i = 0; i < list->Count(); ++i) captions << list->Caption(i);
    // A processor the start marked as not upgradeable (a unit found in its
    // bootloader reads no secondary versions) can still be programmed once
    // CPU-1 runs again: left out is what stayed untouched.
    using P = TForm3::Programming;
    const bool leftOut = (cpu2Marked_ && form_.Slot_Programming[2] == P::Untouched) ||
                         (hmiMarked_ && form_.Slot_Programming[3] == P::Untouched);
    const outcome::Run_End end = outcome::Upgrade_End(captions, leftOut);
    Finish(end.Code, end.Outcome);
}

QJsonArray TUnattended_Run::Final_Versions() const
{
    // Each processor as the run knows it now: a processor that was not
    // programmed as it was read (read_after_programming null); one that was
    // as read back after its programming, or else as the image it was given
    // (read_after_programming false); one whose programming did not end is
    // unknown (version null).
    using P = TForm3::Programming;
    const bool verified = form_.Versions_Verified.has_value();
    QJsonArray versions;
    for (std::size_t i = 1; i <= 3; ++i) {
        const P state = form_.Slot_Programming[i];
        QJsonObject o{{"name", outcome::Slot_Name(static_cast<int>(i))},
                      {"model", Model_Or_Null(form_.KX_Number[i])},
                      {"version", Version_Or_Null(form_.FW_Version[i])},
                      {"read_after_programming", QJsonValue(QJsonValue::Null)}};
        if (state == P::Untouched) {
            versions.append(o);
            continue;
        }
        const bool readBack = verified || (i == 1 && form_.CPU1_Read_After_Restart);
        o.insert("read_after_programming", readBack);
        if (state == P::Begun) {
            o.insert("version", QJsonValue(QJsonValue::Null));
        } else if (!readBack) {
            o.insert("model", Model_Or_Null(form_.New_KX_Number[i]));
            o.insert("version", Version_Or_Null(form_.New_FW_Version[i]));
        }
        versions.append(o);
    }
    return versions;
}

void TUnattended_Run::Finish(int code, const QString& what)
{
    exitCode_ = code;
    settle_.stop();
    Emit("result", {{"outcome", what},
                    {"exit_code", code},
                    {"duration", std::round(static_cast<double>(clock_.nsecsElapsed()) / 1e6) / 1e3},
                    {"versions", Final_Versions()},
                    {"verified", form_.Versions_Verified.value_or(false)}});
    emit Finished(code);
    // What the Quit button does: the port closes and the program ends.
    if (settings_.drive) form_.close();
}

void TUnattended_Run::Window_Closed(int exitCode)
{
    if (Done()) return;
    exitCode_ = exitCode;
    Emit("result", {{"outcome", QStringLiteral("window closed")},
                    {"exit_code", exitCode},
                    {"duration", std::round(static_cast<double>(clock_.nsecsElapsed()) / 1e6) / 1e3}});
}

TUnattended_Run::Clock::time_point TUnattended_Run::Interrupt_Ends_Before() const
{
    if (!form_.Upgrade_Running) return Clock::time_point::max();
    return lastInterrupt_ ? *lastInterrupt_ + kSecond_Interrupt : Clock::time_point::min();
}

void TUnattended_Run::Writing(platform::Port* port)
{
    const std::lock_guard hold(writeLock_);
    writing_ = Done() ? nullptr : port;
    if (writing_ == nullptr) return;
    interruptEndsBefore_ = Interrupt_Ends_Before();
    hangUpEnds_ = !form_.Upgrade_Running;
}

void TUnattended_Run::Heard_At_Once(Heard heard)
{
    const auto at = Clock::now();
    const std::lock_guard hold(writeLock_);
    if (writing_ == nullptr || writeStopped_.load()) return;
    const bool ends = heard == Heard::Interrupt ? at <= interruptEndsBefore_ : hangUpEnds_;
    if (!ends) return;
    writeStopped_.store(true);
    // The main thread is inside the write until it has told us it ended,
    // which waits for this lock: the port is still there.
    writing_->Stop_Waits();
}

void TUnattended_Run::Interrupt()
{
    if (Done()) return;
    if (!writeStopped_.load() && Clock::now() > Interrupt_Ends_Before()) {
        lastInterrupt_ = Clock::now();
        Emit("message", {{"text", QStringLiteral("An upgrade is in progress: stopping it now may leave the unit "
                                                 "unusable until the next upgrade.\nPress Ctrl-C again within 3 "
                                                 "seconds to stop it.")}});
        return;
    }
    Stop_Now();
}

void TUnattended_Run::Hang_Up()
{
    if (Done()) return;
    if (writeStopped_.load() || !form_.Upgrade_Running) {
        Stop_Now();
        return;
    }
    Emit("message", {{QStringLiteral("text"), QStringLiteral("The terminal hung up during the upgrade: the upgrade "
                                                             "goes on to its end.")}});
}

void TUnattended_Run::Console_Closed()
{
    if (Done()) return;
    // Windows ends the process within seconds: the log keeps where the run was.
    const int lines = form_.Progress_ListBox->Count();
    const QString text =
        form_.Upgrade_Running
            ? QStringLiteral("The console was closed during the upgrade, at \"%1\": the run stops now and Windows "
                             "ends it; upgrade the unit again.")
                  .arg(lines > 0 ? form_.Progress_ListBox->Caption(lines - 1) : QString())
            : QStringLiteral("The console was closed before the upgrade: the run stops now.");
    Emit("message", {{QStringLiteral("text"), text}});
    Stop_Now();
}

void TUnattended_Run::Stop_Now()
{
    exitCode_ = cli::kExit_Stopped;
    settle_.stop();
    Emit("result", {{"outcome", QStringLiteral("stopped")},
                    {"exit_code", cli::kExit_Stopped},
                    {"duration", std::round(static_cast<double>(clock_.nsecsElapsed()) / 1e6) / 1e3}});
    emit Finished(cli::kExit_Stopped);
    // As the window's close does once the engineer has said yes: the port
    // closes, so a wait in progress ends and nothing more is sent.
    form_.KbrnComms1->CloseComm();
    // Quitting closes the visible windows, and the window's close asks
    // whether to stop the upgrade: that box would be answered "No" and the
    // quit refused, the run left waiting for ever. The second signal was the
    // answer; hidden, the window is not asked.
    form_.hide();
    Request_Application_Quit();
}
