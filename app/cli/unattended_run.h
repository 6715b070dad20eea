#pragma once
// A whole run of the real window without a person at it: connect, read the
// versions, upgrade when there is something to upgrade, end. It presses the
// window's own buttons at the moments an engineer would and reads what the
// window shows, so every decision, line and time-out is the window's. What
// it sees goes out as events (one JSON object each) to whoever listens: the
// command line's output, the demo's transcript.
//
// A message the window would put up (a product mismatch, a unit too old to
// upgrade) is passed on as an event and answered with its default button:
// an unattended run never waits for a person.

#include "app/cli/command_line.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

class TForm3;
namespace platform {
class Port;
}

// Answers every dialog the program puts up (the window's messages, a
// start-up failure) with its default button, once its own loop runs, and
// hands its text on: a run without a person never waits for one.
class TDialog_Answerer : public QObject {
public:
    explicit TDialog_Answerer(std::function<void(const QString& text)> told, QObject* parent = nullptr);
    ~TDialog_Answerer() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(const QString&)> told_;
};

class TUnattended_Run : public QObject {
    Q_OBJECT
public:
    struct Settings {
        bool check = false;  // read and decide, change nothing
        bool all = false;    // the Start page's "ALL" mode
        // False: a person drives the window and the run only reports what
        // happens (for the run log): it presses nothing, answers nothing and
        // closes nothing.
        bool drive = true;
        // The window reads the versions back after the restart (--verify).
        bool verify = false;
    };
    using Sink = std::function<void(const QJsonObject& event)>;

    // Drives `form`, which must outlive the run. Every event reaches `sink`
    // with its "event" name and its "time" in seconds from Start().
    TUnattended_Run(TForm3& form, Settings settings, Sink sink, QObject* parent = nullptr);
    ~TUnattended_Run() override;

    // Presses "Connect via USB" from the event loop (when it drives).
    void Start();
    // A window closed by the person at it: the result, unless the upgrade's
    // end has given one already.
    void Window_Closed(int exitCode);
    // Passes a message on as an event (a dialog's text, a warning).
    void Tell(const QString& text) { Emit(QStringLiteral("message"), {{QStringLiteral("text"), text}}); }
    // Ctrl-C or SIGTERM. Before the upgrade: the run stops at once. During it:
    // the first one warns, a second within 3 s stops it as closing the
    // window does (the port closed, nothing sent after).
    void Interrupt();
    // The terminal or the connection hung up. Before the upgrade the run
    // stops as at Ctrl-C; during it the run goes on to its end (nobody is
    // there to press Ctrl-C a second time, and a half-written unit is the
    // worst end).
    void Hang_Up();
    // Windows: the console was closed (or the user logs off, or the system
    // shuts down), and Windows ends the process within seconds whatever
    // happens. The run stops at once, as at a second Ctrl-C: the port is
    // closed and nothing more is sent.
    void Console_Closed();

    enum class Heard { Interrupt, Hang_Up };
    // Any thread: a Ctrl-C (or SIGTERM) or a hang-up as soon as it is heard,
    // before the main thread comes to it in Interrupt or Hang_Up. A frame
    // write holds the main thread up while the line takes nothing (up to
    // 2 s): when the stop ends the run by the rules above, as they stood
    // when the write began, the write ends now, and the run then stops as
    // soon as the main thread comes to the signal.
    void Heard_At_Once(Heard heard);

    // The exit code once Finished has been emitted.
    int Exit_Code() const { return exitCode_.value_or(cli::kExit_Upgrade_Failed); }
    bool Done() const { return exitCode_.has_value(); }

signals:
    // The run has reached its end and asked the application to quit.
    void Finished(int exitCode);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Emit(QString name, QJsonObject fields);
    void Scan_Ended();
    void Start_Page_Settled();
    void Upgrade_Ended();
    void Finish(int code, const QString& what);
    QJsonArray Final_Versions() const;
    void Stop_Now();
    QJsonObject Adapter_Fields() const;
    using Clock = std::chrono::steady_clock;
    // Until when a Ctrl-C ends the run: always before the upgrade, within
    // 3 s of the first during it (min: not now).
    Clock::time_point Interrupt_Ends_Before() const;
    void Writing(platform::Port* port);

    TForm3& form_;
    Settings settings_;
    Sink sink_;
    QElapsedTimer clock_;
    QTimer settle_;  // the Start page: waits for the secondaries' versions
    std::optional<int> exitCode_;
    std::optional<int> refusal_;  // the Start page refused the unit
    bool leftOut_ = false;        // a processor too old for the package
    bool cpu2Marked_ = false;     // ... CPU-2 when the versions were read
    bool hmiMarked_ = false;      // ... the HMI
    bool ended_ = false;          // the result has gone out
    std::optional<Clock::time_point> lastInterrupt_;  // the warning's Ctrl-C during the upgrade
    std::vector<int> lastPercent_;
    // The frame write in progress and the rules for a stop heard meanwhile,
    // as they stood when it began: shared with the thread that hears stops.
    std::mutex writeLock_;
    platform::Port* writing_ = nullptr;
    Clock::time_point interruptEndsBefore_{};
    bool hangUpEnds_ = false;
    // A stop heard during a write ended it: the run stops.
    std::atomic<bool> writeStopped_{false};
};
