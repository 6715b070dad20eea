#pragma once
// Ctrl-C, SIGTERM and a hang-up (SIGHUP) as events of the main thread's
// event loop. The signal handler only writes the signal number into a pipe,
// which a thread of the notifier's own reads; everything the updater does
// about it runs later, on the main thread, between two steps or inside a
// wait, like any click. Nothing is decided inside the handler. What must not
// wait for the main thread (a frame write holds it up while the line takes
// nothing) is told first, on the notifier's thread (Set_At_Once).
//
// On Windows the console's control events take the signals' place: Ctrl-C
// and Ctrl-Break are Interrupted. When the console window is closed, or the
// user logs off or the system shuts down, Windows ends the process a few
// seconds after the handler returns: the handler then hands Console_Closed
// to the main thread and holds the process (at most 4 s) until the main
// thread calls Acknowledge_Close(), once the unit is left safe.
//
// Windows also gives every notifier an interrupt line that needs no console:
// a semaphore named by the process identifier (platform::Interrupt_Line
// releases it), each release one Interrupted. A station reaches its runs
// through it whatever console each has: a window has none, and its runs have
// consoles of their own.

#include <QObject>

#include <functional>
#include <mutex>
#include <thread>

class QWinEventNotifier;

class TSignal_Notifier : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for SIGINT, SIGTERM and SIGHUP; the previous ones
    // come back when the notifier goes. One notifier at a time.
    explicit TSignal_Notifier(QObject* parent = nullptr);
    ~TSignal_Notifier() override;
    TSignal_Notifier(const TSignal_Notifier&) = delete;
    TSignal_Notifier& operator=(const TSignal_Notifier&) = delete;

    // A closed pipe or socket on standard output or error must not end the
    // process (mid-flash): writes to it fail instead, and the run goes on.
    static void Ignore_Broken_Pipe();

    enum class Heard { Interrupt, Hang_Up };
    // Called for each Interrupted or Hung_Up on the thread that hears it
    // (the notifier's own; on Windows the console handler's), just after the
    // event has been posted to the main thread, so that a wait the main
    // thread is held up in can be ended. It must not block. Empty: none.
    void Set_At_Once(std::function<void(Heard)> atOnce);

    // After Console_Closed: the main thread has done what it must before the
    // process ends; the console handler may return. Nothing on POSIX.
    void Acknowledge_Close();

#ifdef _WIN32
    // Calls the console handler as Windows would with `type` (CTRL_C_EVENT,
    // CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, ...), on the calling thread, and
    // returns what it returned: for tests, which cannot close a console or
    // send every event under Wine. A close holds the caller as it holds
    // Windows.
    static bool Deliver_Console_Event(unsigned long type);
#endif

signals:
    void Interrupted();  // Ctrl-C or SIGTERM
    void Hung_Up();      // the terminal or the connection is gone
    // Windows only: the console is closing, or the session or system is
    // ending; the process ends once Acknowledge_Close() is called or 4 s pass.
    void Console_Closed();

public:
    // The notifier's handlers tell what they heard through it.
    void Tell(Heard heard);

private:
#ifndef _WIN32
    void Read_Pipe();
    int stop_ = -1;  // an eventfd that ends the pipe's reader
    std::thread reader_;
#endif
    std::mutex atOnceLock_;
    std::function<void(Heard)> atOnce_;
#ifdef _WIN32
    void* interruptLine_ = nullptr;  // HANDLE, the named semaphore
    QWinEventNotifier* lineNotifier_ = nullptr;
#endif
};
