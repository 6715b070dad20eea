#include "platform/process.h"

#include <QProcess>

#include <windows.h>

namespace platform {

void Start_In_Own_Group(QProcess& process)
{
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NEW_PROCESS_GROUP;
        // The window's station has no console to share: each run would open
        // a console window of its own.
        if (GetConsoleWindow() == nullptr) args->flags |= CREATE_NO_WINDOW;
    });
}

bool Interrupt_Process(qint64 pid)
{
    // A new process group ignores CTRL_C_EVENT; CTRL_BREAK_EVENT reaches it,
    // and the run takes it as Ctrl-C. Both share the station's console.
    return pid > 0 && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid)) != 0;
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
