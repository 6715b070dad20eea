// The updater's entry on a fake device tree: `cli_entry_runner ROOT ARGS...`
// runs `orvane-updater ARGS...` with the device registry read under ROOT, so
// that tests can race whole programs for the adapters of one fake tree.
#include "app/program_entry.h"
#include "platform/device_registry.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 64;
    platform::Set_Device_Root(argv[1]);
    QStringList arguments{QStringLiteral("orvane-updater")};
    for (int i = 2; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return cli::Program_Main(argc, argv, arguments);
}
