// The serial port's parts that every system shares: port names as the
// system builds them, "COMn" or "\\.\COMn", resolved to a device path
// through the device registry or a resolver that tests and the command line
// put in its place, and the port opened by such a name.
#include "platform/serial_port.h"

#include "platform/ascii.h"
#include "platform/device_registry.h"
#include "platform/net/network_port.h"

#include <charconv>
#include <utility>

namespace platform {
namespace {

PortResolver& CurrentResolver()
{
    static PortResolver resolver;
    return resolver;
}

}  // namespace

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

std::string DefaultPortPath(std::string_view portName)
{
    // The device registry knows where ports live (and tests move its root).
    return Com_Device_Path(std::string(portName));
}

std::string ResolvePortName(std::string_view portName)
{
    const auto& resolver = CurrentResolver();
    return resolver ? resolver(portName) : DefaultPortPath(portName);
}

PortResolver SetPortResolver(PortResolver resolver)
{
    return std::exchange(CurrentResolver(), std::move(resolver));
}

SerialPort::SerialPort() = default;

SerialPort::~SerialPort()
{
    Close();
}

OpenResult SerialPort::Open(std::string_view portName)
{
    return Open_Path(ResolvePortName(portName));
}

void SerialPort::Adopt(std::unique_ptr<Network_Port> port)
{
    Close();
    if (!port) return;
    fd_ = port->Handle();
    path_ = port->Url().text;
    network_ = std::move(port);
#ifdef _WIN32
    fineTimer_ = std::make_unique<Exact_Sleep>();
#endif
}

void SerialPort::Close()
{
    if (!network_) return Local_Close();
    network_.reset();
#ifdef _WIN32
    fineTimer_.reset();
#endif
    fd_ = kNo_Port;
    path_.clear();
}

std::size_t SerialPort::Unread() const
{
    if (network_) return net::Unread(network_->Socket());
    return IsOpen() ? Unread_Bytes(fd_) : 0;
}

void SerialPort::ApplyLineSettings(const LineSettings& settings) const
{
    if (!network_) Local_ApplyLineSettings(settings);
}

void SerialPort::EnableRtsToggle() const
{
    if (!network_) Local_EnableRtsToggle();
}

void SerialPort::Purge() const
{
    if (network_) network_->Purge(false);
    else Local_Purge();
}

void SerialPort::PurgeReceive() const
{
    if (network_) network_->Purge(true);
    else Local_PurgeReceive();
}

void SerialPort::SetDtr(bool on) const
{
    if (!network_) Local_SetDtr(on);
}

bool SerialPort::Write(const std::uint8_t* data, std::size_t length, int stallMs) const
{
    if (network_) return network_->Write(data, length, stallMs);
    return Local_Write(data, length, stallMs);
}

}  // namespace platform
