#pragma once
// Processes the updater starts and follows: a station's runs, one per unit.
//
// A run is started apart from the station's terminal, so that a Ctrl-C
// there reaches only the station, which decides what the runs get: an
// upgrade in progress must not be stopped by the keystroke that only asked
// the station to take no more units, nor by a console window closed over
// the station.

#include <QtGlobal>

#include <string>

class QProcess;

namespace platform {

// Makes `process` start its program apart from this process's terminal
// (POSIX: a process group of its own; Windows: a new process group with a
// console of its own that has no window, so that neither Ctrl-C, Ctrl-Break
// nor the closing of this process's console reaches it). Call before start().
void Start_In_Own_Group(QProcess& process);

// A started run's interrupt, as a Ctrl-C at its own terminal would give it,
// whatever console the run and its starter have (POSIX: SIGINT; Windows:
// the run's interrupt line, a semaphore its TSignal_Notifier waits on, made
// here if the run has not made it yet, so that nothing sent early is lost).
// Make it once the run has started, and keep it while the run lives.
class Interrupt_Line {
public:
    explicit Interrupt_Line(qint64 pid);
    ~Interrupt_Line();
    Interrupt_Line(const Interrupt_Line&) = delete;
    Interrupt_Line& operator=(const Interrupt_Line&) = delete;

    // One interrupt; false when it cannot be delivered.
    bool Send();

private:
    qint64 pid_;
    void* line_ = nullptr;  // Windows: the semaphore's handle
};

#ifdef _WIN32
// The name of the interrupt line of the process `pid`: a semaphore in the
// session's namespace.
std::string Interrupt_Line_Name(qint64 pid);
#endif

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
