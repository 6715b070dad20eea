#pragma once
// The list of serially enumerated devices, as the operating system knows
// them: on Linux every USB serial adapter /sys/class/tty/ttyUSB<N>, its USB
// device's manufacturer text ("FTDI" for an FTDI adapter) and its port name
// "COM<N+1>". The port name resolves back to /dev/ttyUSB<N>.
//
// Everything is read below a root directory (default "/"), so tests build
// a fake tree of sys/... and dev/... entries whose ports are pseudo-terminals.

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The root that every look-up below starts from.
void Set_Device_Root(const std::string& root);
const std::string& Device_Root();

// The identifiers of the serially enumerated devices ("ttyUSB0", ...), in
// the order of their numbers. Nullopt when the list cannot be read at all,
// with the system's reason in `why` when given.
std::optional<std::vector<std::string>> Serial_Device_Identifiers(std::string* why = nullptr);

// The manufacturer text of a device; nullopt when the device is gone or has
// no USB device with a manufacturer above it.
std::optional<std::string> Device_Manufacturer(const std::string& identifier);

// The USB serial number of the adapter (an FTDI chip's "A50285BI"); nullopt
// when the device is gone or its USB device reports none.
std::optional<std::string> Device_Serial_Number(const std::string& identifier);

// The device's port name, "COM" + (N + 1) for ttyUSB<N>; nullopt when the
// device is gone or its name has no number.
std::optional<std::string> Device_Port_Name(const std::string& identifier);

// The device path of a port name "COMn" or "\\.\COMn": <root>/dev/ttyUSB(n-1).
// Empty for a name that is no COM name with a number of at least 1.
std::string Com_Device_Path(const std::string& portName);

// True when the port name resolves to an existing character device.
bool Com_Port_Exists(const std::string& portName);

}  // namespace platform
