#pragma once
// Windows splits the updater into two programs built from one entry:
//   orvane-updater.exe      the window (the WIN32 subsystem: no console opens
//                           beside it, and a command prompt does not wait)
//   orvane-updater-cli.exe  the console program for scripts (a command prompt
//                           and a batch file wait for it, and read its output
//                           and exit code)
// Each refuses what only the other can do, with exit code 64 (bad usage):
// the window, asked for a console option, says in a message box to run
// orvane-updater-cli.exe; the console program run without one (no --cli,
// --list, --help or --version) prints a usage error instead of starting an
// upgrade nobody asked for by name, so that a script that forgot --cli stops
// before it reprograms a unit.

#include "app/cli/command_line.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace cli {

enum class Windows_Program { Window, Console };

// Whether the options ask for a console: --cli, --list, --help, --version,
// and --json and --check, which serve only those.
bool Needs_Console(const Options& options);

// What `program` refuses these arguments with before anything runs: the
// text and the exit code; nullopt when it runs them. The window program
// refuses bad usage too (a box instead of standard error, which nobody sees)
// and a --port or --serial that names nothing to open.
struct Windows_Refusal {
    QString Text;
    int Code = kExit_Usage;
};
std::optional<Windows_Refusal> Windows_Refuses(Windows_Program program, const QStringList& arguments);

// The whole program: the arguments as Windows passed them (UTF-16, whatever
// the code page), then the refusal or Program_Main.
int Windows_Main(int argc, char** argv, Windows_Program program);

}  // namespace cli
