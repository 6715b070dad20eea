#include "platform/device_watch.h"

namespace platform {

// Windows tells of arriving devices through window messages, which a
// console station has no window for: its periodic look finds them.
Device_Watch::Device_Watch(QObject* parent) : QObject(parent) {}

Device_Watch::~Device_Watch() = default;

void Device_Watch::Read_Events() {}

}  // namespace platform
