// Program entry of the Orvane Firmware Updater: the window, or with --cli the
// same window's run without a person at it.
#include "app/program_entry.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const cli::Streams io;
    const cli::Entry_Plan plan = cli::Prepare_Entry(arguments, io);
    if (plan.exitCode) return *plan.exitCode;
    // Without a window the run needs no display at all.
    if (plan.options.cli) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return cli::Run_Entry(plan, io);
}
