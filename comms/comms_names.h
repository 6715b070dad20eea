#pragma once
// Names for presenting the serial settings to a user, in the order of the
// settings' codes. The updater itself never shows them.

#include <array>
#include <string_view>

namespace comms {

inline constexpr std::array<std::string_view, 32> PortNames{
    "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
    "COM9", "COM10", "COM11", "COM12", "COM13", "COM14", "COM15", "COM16",
    "COM17", "COM18", "COM19", "COM20", "COM21", "COM22", "COM23", "COM24",
    "COM25", "COM26", "COM27", "COM28", "COM29", "COM30", "COM31", "COM32"};
inline constexpr std::array<std::string_view, 14> BaudRateNames{
    "150", "300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200",
    "230400", "460800", "921600"};
inline constexpr std::array<std::string_view, 4> DataBitNames{"5", "6", "7", "8"};
inline constexpr std::array<std::string_view, 5> ParityNames{"None", "Odd", "Even", "Mark", "Space"};
inline constexpr std::array<std::string_view, 3> StopBitNames{"1", "1.5", "2"};

}  // namespace comms
