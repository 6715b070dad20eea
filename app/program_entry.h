#pragma once
// The updater's entry: the arguments first, before any application object
// exists (so that a run without a window can choose its platform), then the
// window or the unattended run. main() is a thin wrapper; tests run the same
// code inside their own application object.

#include "app/cli/command_line.h"

#include <QJsonObject>
#include <QStringList>

#include <functional>
#include <optional>

class TForm3;
namespace station {
struct Settings;
class TStation;
}

namespace cli {

// What the arguments ask for, decided before the application object exists.
struct Entry_Plan {
    Options options;
    QStringList arguments;  // as given, the program's name first
    std::optional<Port_Target> target;
    // Set when the program ends here (bad usage, --help, --version, --list,
    // --serial or --port naming nothing to open): its exit code; what it
    // prints is printed (a --cli --json run's result line too).
    std::optional<int> exitCode;
    // The run's identifier: every event carries it, so that the streams of
    // parallel runs can be told apart.
    QString run;
};

Entry_Plan Prepare_Entry(const QStringList& arguments, const Streams& io);

// For tests and tools that run the entry in a process of their own making.
struct Entry_Hooks {
    std::function<void(TForm3&)> formsReady;         // once the window exists, before the run starts
    std::function<void(const QJsonObject&)> event;   // each run event, after it is printed
    std::function<void(station::Settings&)> station; // the station's settings, before it starts
    std::function<void(station::TStation&)> stationReady;  // the station, before it starts
};

// The program whose `--journal --forward` is a forwarding pass: by default
// this one (on Windows the console program beside it); a test program names
// the updater instead of itself.
void Set_Forward_Program(const QString& path);

// Runs the window or (with --cli) the unattended run inside the application
// object that must exist by now; returns the exit code.
int Run_Entry(const Entry_Plan& plan, const Streams& io, const Entry_Hooks& hooks = {});

// A whole program: the arguments (the program's name first), then the
// application object with the platform they ask for, then the run. main()
// passes argc and argv on for Qt. A closed standard output or error never
// ends the program: writes to it fail, and the run goes on.
int Program_Main(int argc, char** argv, const QStringList& arguments);

}  // namespace cli
