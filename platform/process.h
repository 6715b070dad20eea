#pragma once
// Processes the updater starts and follows: a station's runs, one per unit.
//
// A run is started in a process group of its own, so that a Ctrl-C at the
// terminal reaches only the station, which decides what the runs get: an
// upgrade in progress must not be stopped by the keystroke that only asked
// the station to take no more units.

#include <QtGlobal>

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

}  // namespace platform
