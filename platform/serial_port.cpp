// The serial port's parts that every system shares: port names as the
// system builds them, "COMn" or "\\.\COMn", mapped to a device path
// through the device registry, and the port opened by such a name or by a
// device path.
#include "platform/serial_port.h"

#include "platform/ascii.h"
#include "platform/device_registry.h"

#include <charconv>

namespace platform {
unsigned PortNumberOf(std::string_view portName)
{
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (portName.starts_with(kDevicePrefix)) portName.remove_prefix(kDevicePrefix.size());
    if (portName.size() < 4 || !Equals_No_Case(portName.substr(0, 3), "COM")) return 0;
    const auto digits = portName.substr(3);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || end != digits.data() + digits.size() || n < 1 || n > 65535) return 0;
    return n;
}

std::string Port_Device_Path(std::string_view portName)
{
    // The device registry knows where COM names live (and tests move its
    // root); a path is its own device.
    return PortNumberOf(portName) != 0 ? Com_Device_Path(std::string(portName)) : std::string(portName);
}

SerialPort::SerialPort() = default;

SerialPort::~SerialPort()
{
    Close();
}

OpenResult SerialPort::Open(std::string_view portName)
{
    return Open_Path(Port_Device_Path(portName));
}

std::size_t SerialPort::Unread() const
{
    return IsOpen() ? Unread_Bytes(fd_) : 0;
}

Port_Wake SerialPort::Wait(int timeoutMs)
{
    return wait_ ? wait_->Wait(timeoutMs) : Port_Wake::Stop;
}

long SerialPort::Read(std::uint8_t* into, std::size_t room)
{
    return wait_ ? wait_->Read(into, room) : -1;
}

void SerialPort::Stop_Waits()
{
    if (wait_) wait_->Stop();
}

bool SerialPort::Can_Wait() const
{
    return wait_ && wait_->Ready();
}

}  // namespace platform
