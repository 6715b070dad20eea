#pragma once
// The list of serially enumerated devices, as the operating system knows
// them: on Linux every USB serial adapter /sys/class/tty/ttyUSB<N>, its USB
// device's manufacturer text ("FTDI" for an FTDI adapter) and its port name
// "COM<N+1>". The port name resolves back to /dev/ttyUSB<N>.
//
// Everything is read below a root directory (default "/"), so tests build
// a fake tree of sys/... and dev/... entries whose ports are pseudo-terminals.
//
// On Windows the list is the registry's, as the serial enumerator keeps it:
// SYSTEM\CurrentControlSet\Services\Serenum\Enum holds "Count" and the
// values "0", "1", ..., each a device instance identifier
// ("FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"); the device's key
// SYSTEM\CurrentControlSet\Enum\<identifier> holds "Mfg" and, in its
// "Device Parameters", the "PortName" ("COM3"). Everything is read, never
// written, below a registry root (default HKEY_LOCAL_MACHINE), so tests
// write their devices under HKEY_CURRENT_USER\Software\... instead. When
// that list holds no FTDI port (the enumerator is off in the driver's
// settings), the list is the present FTDI COM ports of the Ports device
// class through SetupAPI, which reads the machine's device keys whatever the
// root.

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The root that every look-up below starts from. On Windows nothing is read
// from files: the root is kept and returned, and no look-up uses it.
void Set_Device_Root(const std::string& root);
const std::string& Device_Root();

#ifdef _WIN32
enum class Registry_Hive { Local_Machine, Current_User };

// Windows: the registry root of every look-up: `subKey` (empty: the hive
// itself) of `hive`. Tests point it at a key of their own under
// HKEY_CURRENT_USER that holds SYSTEM\CurrentControlSet\... as the machine
// does. Registry_Hive::Local_Machine with no sub-key is the default.
void Set_Registry_Root(Registry_Hive hive, const std::string& subKey = {});
#endif

// The identifiers of the serially enumerated devices ("ttyUSB0", ...), in
// the order of their numbers (on Windows the device instance identifiers in
// the enumerator's order; no key at all is an empty list). Nullopt when the
// list cannot be read at all, with the system's reason in `why` when given.
std::optional<std::vector<std::string>> Serial_Device_Identifiers(std::string* why = nullptr);

// The manufacturer text of a device; nullopt when the device is gone or has
// no USB device with a manufacturer above it.
std::optional<std::string> Device_Manufacturer(const std::string& identifier);

// The USB serial number of the adapter (an FTDI chip's "A50285BI"); nullopt
// when the device is gone or its USB device reports none. On Windows it is
// read from the identifier: "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"
// carries it after the second '+', followed by the chip's port letter;
// "USB\VID_xxxx&PID_xxxx\<serial>" carries it last (unless Windows made
// that part up, "5&2c3b1c4&0&1", for a device without one).
std::optional<std::string> Device_Serial_Number(const std::string& identifier);

// The device's port name, "COM" + (N + 1) for ttyUSB<N> (on Windows the
// device's PortName); nullopt when the device is gone or its name has no
// number.
std::optional<std::string> Device_Port_Name(const std::string& identifier);

// The device path of a port name "COMn" or "\\.\COMn": <root>/dev/ttyUSB(n-1)
// (on Windows "\\.\COMn"). Empty for a name that is no COM name with a
// number of at least 1.
std::string Com_Device_Path(const std::string& portName);

// True when the port name resolves to an existing character device (on
// Windows: the system knows the COM port, GetDefaultCommConfig or its DOS
// device name).
bool Com_Port_Exists(const std::string& portName);

}  // namespace platform
