#include "app/windows_entry.h"

#include "app/program_entry.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>

namespace cli {
namespace {

const QString kConsole_Program = QStringLiteral("orvane-updater-cli.exe");
// Held by every running updater and station, in every session, for as long
// as it runs: the installer waits while it exists, so that no running
// program's files are replaced (mid-flash, for all it knows).
constexpr wchar_t kRunning_Mark[] = L"Global\\orvane-updater-running";
const QString kWindow_Program = QStringLiteral("orvane-updater.exe");

// The console option the window was given, as it was written, for its box.
QString Console_Option(const Options& o)
{
    if (o.cli) return QStringLiteral("--cli");
    if (o.list) return QStringLiteral("--list");
    if (o.help) return QStringLiteral("--help");
    if (o.version) return QStringLiteral("--version");
    if (o.journal) return QStringLiteral("--journal");
    return o.json ? QStringLiteral("--json") : QStringLiteral("--check");
}

// The arguments from the command line itself: argv holds them in the ANSI
// code page, which loses a port or path outside it.
QStringList Command_Line_Arguments(int argc, char** argv)
{
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count),
                                                            &LocalFree);
    QStringList arguments;
    if (!wide) {
        for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
        return arguments;
    }
    for (int i = 0; i < count; ++i) arguments << QString::fromWCharArray(wide.get()[i]);
    return arguments;
}

}  // namespace

bool Needs_Console(const Options& o)
{
    return o.cli || o.list || o.help || o.version || o.journal || o.json || o.check;
}

std::optional<Windows_Refusal> Windows_Refuses(Windows_Program program, const QStringList& arguments)
{
    const Parsed parsed = Parse(arguments);
    if (program == Windows_Program::Console) {
        // Bad usage is Program_Main's to print, as on Linux.
        if (!parsed.error.isEmpty() || Needs_Console(parsed.options)) return std::nullopt;
        return Windows_Refusal{QStringLiteral("%1 runs without a window: give --cli to upgrade (or --list, --journal, "
                                              "--help, --version). The window is %2.")
                                   .arg(kConsole_Program, kWindow_Program),
                               kExit_Usage};
    }
    if (!parsed.error.isEmpty())
        return Windows_Refusal{parsed.error + QStringLiteral("\n\nRun '%1 --help' in a command prompt to see the options.")
                                                  .arg(kConsole_Program),
                               kExit_Usage};
    if (Needs_Console(parsed.options))
        return Windows_Refusal{QStringLiteral("%1 is the updater's window. For %2, run %3 from a command prompt or a "
                                              "script:\n\n    %3 %2")
                                   .arg(kWindow_Program, Console_Option(parsed.options), kConsole_Program),
                               kExit_Usage};
    std::optional<Target_Error> error;
    Choose_Target(parsed.options, &error);
    if (error) return Windows_Refusal{error->Message, error->Code};
    return std::nullopt;
}

int Windows_Main(int argc, char** argv, Windows_Program program)
{
    // Made or opened; a name nobody may open here (another user's) is
    // marked by its owner already. Closed by the system when the process
    // ends, however it ends.
    const std::unique_ptr<void, decltype(&CloseHandle)> running(CreateMutexW(nullptr, FALSE, kRunning_Mark),
                                                                &CloseHandle);
    const QStringList arguments = Command_Line_Arguments(argc, argv);
    if (const std::optional<Windows_Refusal> refusal = Windows_Refuses(program, arguments)) {
        if (program == Windows_Program::Console) {
            Put(stderr, QStringLiteral("orvane-updater: %1\nTry '%2 --help'.\n").arg(refusal->Text, kConsole_Program));
        } else {
            const std::wstring text = refusal->Text.toStdWString();
            MessageBoxW(nullptr, text.c_str(), L"Orvane Firmware Updater", MB_OK | MB_ICONERROR);
        }
        return refusal->Code;
    }
    return Program_Main(argc, argv, arguments);
}

}  // namespace cli
