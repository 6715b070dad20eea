#include "platform/process.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace platform {

void Start_In_Own_Group(QProcess& process)
{
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

bool Interrupt_Process(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGINT) == 0;
}

bool Process_Alive(qint64 pid)
{
    if (pid <= 0) return false;
    // EPERM: it exists, and belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
