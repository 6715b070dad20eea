// Program entry of the Orvane Firmware Updater: the window, or with --cli the
// same window's run without a person at it. On Windows the two are programs
// of their own (app/windows_entry.h), both built from this file.
#include "app/program_entry.h"

#ifdef _WIN32
#include "app/windows_entry.h"

int main(int argc, char** argv)
{
    return cli::Windows_Main(argc, argv, ORVANE_CONSOLE_PROGRAM ? cli::Windows_Program::Console
                                                                : cli::Windows_Program::Window);
}
#else
int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return cli::Program_Main(argc, argv, arguments);
}
#endif
