#include "platform/process.h"

#include <QProcess>

#include "platform/win32/wide_text_win32.h"

#include <windows.h>

#include <climits>

namespace platform {

void Start_In_Own_Group(QProcess& process)
{
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        // A console of its own without a window: a shared console would hand
        // the run every Ctrl-Break pressed at the station, and its closing
        // would end the run mid-flash (Windows ends every process of a
        // closed console). The run's output is a pipe to the station anyway.
        args->flags |= CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
    });
}

std::string Interrupt_Line_Name(qint64 pid)
{
    return "Local\\orvane-updater-interrupt-" + std::to_string(pid);
}

Interrupt_Line::Interrupt_Line(qint64 pid) : pid_(pid)
{
    if (pid <= 0) return;
    const std::wstring name = win32::Wide(Interrupt_Line_Name(pid));
    // The run's own if it has made it; otherwise made here and kept, so that
    // the run finds what was sent before its notifier was up.
    line_ = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, name.c_str());
}

Interrupt_Line::~Interrupt_Line()
{
    if (line_ != nullptr) ::CloseHandle(line_);
}

bool Interrupt_Line::Send()
{
    if (line_ != nullptr) return ::ReleaseSemaphore(line_, 1, nullptr) != 0;
    // Without the line (its name held by something else): the console, if
    // the run shares this one. A new process group ignores CTRL_C_EVENT;
    // CTRL_BREAK_EVENT reaches it, and the run takes it as Ctrl-C.
    return pid_ > 0 && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)) != 0;
}

bool Process_Alive(qint64 pid)
{
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
}

std::string Process_Start_Tag(qint64 pid)
{
    if (pid <= 0) return {};
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
    CloseHandle(h);
    if (!ok) return {};
    const unsigned long long ticks = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return "created/" + std::to_string(ticks);
}

}  // namespace platform
