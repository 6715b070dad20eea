// Console control events as events of the main thread's event loop. Windows
// calls the handler on a thread of its own; the handler posts the event to
// the notifier's thread, and tells a Ctrl-C at once to whoever asked
// (Set_At_Once). For a closing console (or session, or
// system) it then holds the process until the main thread says it has left
// the unit safe, because Windows ends the process as soon as it returns.
// Beside the console, the interrupt line: a semaphore named by the process
// identifier, which a station releases to interrupt its run whatever console
// either has; Qt's event loop waits on it with the rest.
#include "platform/signal_notifier.h"

#include "platform/process.h"
#include "platform/win32/wide_text_win32.h"

#include <QMetaObject>
#include <QWinEventNotifier>

#include <windows.h>

#include <climits>
#include <memory>
#include <mutex>

namespace {

// Windows gives a closing console's process 5 s before it ends it anyway.
constexpr DWORD kClose_Hold_Ms = 4000;

// Set by the main thread once it is done; shared with a handler that waits
// on it, so that the event outlives the notifier while one does.
struct Close_Wait {
    HANDLE acknowledged = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Close_Wait() = default;
    ~Close_Wait()
    {
        if (acknowledged != nullptr) ::CloseHandle(acknowledged);
    }
    Close_Wait(const Close_Wait&) = delete;
    Close_Wait& operator=(const Close_Wait&) = delete;
};

std::mutex g_lock;
TSignal_Notifier* g_notifier = nullptr;  // guarded by g_lock
std::shared_ptr<Close_Wait> g_close;     // guarded by g_lock

BOOL WINAPI On_Console_Event(DWORD type)
{
    std::shared_ptr<Close_Wait> wait;
    {
        // Held while posting: the notifier cannot go in between.
        const std::lock_guard<std::mutex> lock(g_lock);
        TSignal_Notifier* notifier = g_notifier;
        if (notifier == nullptr) return FALSE;
        switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            QMetaObject::invokeMethod(notifier, [notifier] { emit notifier->Interrupted(); }, Qt::QueuedConnection);
            notifier->Tell(TSignal_Notifier::Heard::Interrupt);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            QMetaObject::invokeMethod(notifier, [notifier] { emit notifier->Console_Closed(); }, Qt::QueuedConnection);
            wait = g_close;
            break;
        default: return FALSE;
        }
    }
    if (wait != nullptr && wait->acknowledged != nullptr) ::WaitForSingleObject(wait->acknowledged, kClose_Hold_Ms);
    return TRUE;
}

}  // namespace

TSignal_Notifier::TSignal_Notifier(QObject* parent) : QObject(parent)
{
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        g_notifier = this;
        g_close = std::make_shared<Close_Wait>();
    }
    ::SetConsoleCtrlHandler(On_Console_Event, TRUE);
    // Made here, or opened when the station that started this run made it
    // first; a name another program holds as something else leaves the run
    // with its console alone.
    const std::wstring name = platform::win32::Wide(platform::Interrupt_Line_Name(::GetCurrentProcessId()));
    interruptLine_ = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, name.c_str());
    if (interruptLine_ != nullptr) {
        lineNotifier_ = new QWinEventNotifier(interruptLine_, this);
        // Each wait that ends takes one release: two releases, two interrupts.
        connect(lineNotifier_, &QWinEventNotifier::activated, this, [this] { emit Interrupted(); });
    }
}

TSignal_Notifier::~TSignal_Notifier()
{
    // The notifier stops waiting before its handle goes.
    delete lineNotifier_;
    if (interruptLine_ != nullptr) ::CloseHandle(interruptLine_);
    ::SetConsoleCtrlHandler(On_Console_Event, FALSE);
    const std::lock_guard<std::mutex> lock(g_lock);
    if (g_notifier != this) return;
    g_notifier = nullptr;
    // A handler still waiting lets the process end now: nobody is left to
    // acknowledge.
    if (g_close != nullptr && g_close->acknowledged != nullptr) ::SetEvent(g_close->acknowledged);
    g_close.reset();
}

void TSignal_Notifier::Set_At_Once(std::function<void(Heard)> atOnce)
{
    const std::lock_guard<std::mutex> hold(atOnceLock_);
    atOnce_ = std::move(atOnce);
}

void TSignal_Notifier::Tell(Heard heard)
{
    const std::lock_guard<std::mutex> hold(atOnceLock_);
    if (atOnce_) atOnce_(heard);
}

void TSignal_Notifier::Acknowledge_Close()
{
    const std::lock_guard<std::mutex> lock(g_lock);
    if (g_close != nullptr && g_close->acknowledged != nullptr) ::SetEvent(g_close->acknowledged);
}

bool TSignal_Notifier::Deliver_Console_Event(unsigned long type)
{
    return On_Console_Event(type) != FALSE;
}

void TSignal_Notifier::Ignore_Broken_Pipe()
{
    // Windows has no SIGPIPE: a write to a closed pipe fails with an error.
}
