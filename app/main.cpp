// Program entry of the Orvane Firmware Updater: the window, or with --cli the
// same window's run without a person at it.
#include "app/program_entry.h"

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return cli::Program_Main(argc, argv, arguments);
}
