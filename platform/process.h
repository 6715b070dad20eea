#pragma once
// Processes the updater starts and follows: a station's runs, one per unit.
//
// A run is started in a process group of its own, so that a Ctrl-C at the
// terminal reaches only the station, which decides what the runs get: an
// upgrade in progress must not be stopped by the keystroke that only asked
// the station to take no more units.

#include <QtGlobal>

#include <string>

class QProcess;

namespace platform {

// Makes `process` start its program in a new process group (POSIX: its own
// group; Windows: CREATE_NEW_PROCESS_GROUP). Call before start().
void Start_In_Own_Group(QProcess& process);

// Passes an interrupt to the started process, as a Ctrl-C at its own
// terminal would (POSIX: SIGINT; Windows: CTRL_BREAK_EVENT to its group).
// False when it cannot be delivered.
bool Interrupt_Process(qint64 pid);

// Whether a process with this identifier exists on this computer.
bool Process_Alive(qint64 pid);

// What tells this process from a later one given the same identifier after
// it has gone (identifiers are reused, after a power cut from the first):
// Linux, the boot's identifier and the start time in clock ticks since
// boot; Windows, the creation time. Empty when it cannot be read (the
// process is gone, or it cannot be asked).
std::string Process_Start_Tag(qint64 pid);

// Whether the process that had `startTag` (as Process_Start_Tag gave it) is
// still running. An empty tag (a mark of an updater that kept none) falls
// back to Process_Alive; a live process whose tag cannot be read counts as
// running, so a run is never taken for dead by mistake.
inline bool Process_Still_Running(qint64 pid, const std::string& startTag)
{
    if (!Process_Alive(pid)) return false;
    if (startTag.empty()) return true;
    const std::string now = Process_Start_Tag(pid);
    return now.empty() || now == startTag;
}

}  // namespace platform
