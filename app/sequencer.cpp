// Placeholder until the secondary-processor programming lands: the upgrade
// sequencer is built on it.
#include "app/main_window.h"

void TForm3::Upgrade_Step(int)
{
}
