#include "platform/process.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace platform {

void Start_In_Own_Group(QProcess& process)
{
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

Interrupt_Line::Interrupt_Line(qint64 pid) : pid_(pid) {}

Interrupt_Line::~Interrupt_Line() = default;

bool Interrupt_Line::Send()
{
    return pid_ > 0 && ::kill(static_cast<pid_t>(pid_), SIGINT) == 0;
}

bool Process_Alive(qint64 pid)
{
    if (pid <= 0) return false;
    // EPERM: it exists, and belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string Process_Start_Tag(qint64 pid)
{
    if (pid <= 0) return {};
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {};
    // The command's name, in parentheses, may hold spaces and parentheses of
    // its own: the fields are counted after the last ')'. The start time is
    // field 22; field 3 is the first after the name.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22; ++n) {
        if (!(fields >> field)) return {};
    }
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string bootId;
    std::getline(boot, bootId);
    return bootId + "/" + field;
}

}  // namespace platform
