/*
 * Reads the latency timer a serial device keeps in the registry, under its device key's Device
 * Parameters. Usb_Tty_Of finds that device identifier for a COMn path, and Read_Latency_Timer
 * reads the value. Lower_Latency_Timer and Restore_Latency_Timer only report that reading and
 * change nothing.
 */
#include "platform/latency_timer.h"

#include "platform/ascii.h"
#include "platform/device_registry.h"
#include "platform/win32/registry_win32.h"
#include "platform/serial_port.h"

namespace platform {

std::string Usb_Tty_Of(const std::string& devicePath)
{
    const unsigned n = PortNumberOf(devicePath);
    // A path that yields no port number (0) has no device to match.
    if (n == 0) return {};
    const auto ids = Serial_Device_Identifiers();
    if (!ids) return {};
    const std::string comName = "COM" + std::to_string(n);
    for (const std::string& id : *ids) {
        const auto portName = Device_Port_Name(id);
        // The first identifier whose port name equals COMn, ignoring case, wins.
        if (portName && Equals_No_Case(*portName, comName)) return id;
    }
    return {};
}

std::optional<int> Read_Latency_Timer(const std::string& identifier)
{
    if (identifier.empty() || identifier.front() == '\\') return std::nullopt;
    const auto ms = win32::Registry_Number("SYSTEM\\CurrentControlSet\\Enum\\" + identifier + "\\Device Parameters",
                                           "LatencyTimer");
    // The chip counts the timer in one byte of milliseconds.
    if (!ms || *ms > 255) return std::nullopt;
    return static_cast<int>(*ms);
}

Latency_Timer Lower_Latency_Timer(Port_Handle, const std::string& identifier)
{
    Latency_Timer t;
    // The timer is left as it is, so the value found and the value in force are the same reading.
    t.ms = t.found = Read_Latency_Timer(identifier);
    return t;
}

std::optional<int> Restore_Latency_Timer(Port_Handle, const std::string& identifier, const Latency_Timer&)
{
    return Read_Latency_Timer(identifier);
}

}  // namespace platform
