#pragma once
// The serial port as the updater's serial component expects it of the
// operating system: open by port name with no sharing, line settings, purge,
// DTR, a blocking write, and a handle that the receive thread can wait on.
//
// The system names its ports as Windows does, "COM9" or "\\.\COM10"; this
// layer resolves such a name to a device path. By default COMn is
// /dev/ttyUSB(n-1), the name the kernel gives the n-th USB serial adapter.
// On Windows the device path is the COM device itself, "\\.\COMn", opened
// for overlapped I/O without sharing.

#include "platform/port_handle.h"
#include "platform/receive_wait.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Network_Port;

// Maps a port name ("COM3", "\\.\COM12") to a device path; an empty result
// means the name names no port.
using PortResolver = std::function<std::string(std::string_view portName)>;

// The port number n of "COMn" or "\\.\COMn" (case-insensitive letters);
// 0 when the text is no such name or n is out of 1..65535.
unsigned PortNumberOf(std::string_view portName);

// The default mapping: "COMn" -> "/dev/ttyUSB(n-1)" ("\\.\COMn" on
// Windows); empty for other text.
std::string DefaultPortPath(std::string_view portName);

// The device path of `portName` through the current resolver.
std::string ResolvePortName(std::string_view portName);

// Replaces the resolver (tests map COM names onto pseudo-terminals; the
// device registry maps them from sysfs) and returns the previous one. An
// empty function restores the default mapping.
PortResolver SetPortResolver(PortResolver resolver);

// Line settings in the codes the system stores: stop bits 0 = one, 1 = one
// and a half, 2 = two; parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;
    std::uint8_t stopBits = 0;
    std::uint8_t parity = 0;
};

#ifndef _WIN32
// The termios control flags (c_cflag) that put `settings` on a line whose
// flags are `current`: receiver on, modem lines ignored, no hardware flow
// control, the baud rate taken from the explicit speed fields.
std::uint32_t ControlFlagsFor(const LineSettings& settings, std::uint32_t current);
#endif

// The line settings an open port has now, in the codes above (one and a
// half stop bits read back as two, which is what the line sends).
LineSettings ReadLineSettings(Port_Handle port);

enum class OpenResult {
    Ok,
    CannotOpen,          // any other failure (the name names no port, an I/O error)
    NoDevice,            // no such device: the adapter is not plugged in (any more)
    PermissionDenied,    // the user may not open it (not in the dialout group)
    InUse,               // another program (or another open of ours) holds it
    NotCharDevice,       // the name opened something that is not a serial device
    CannotClaim,         // the claim that keeps the port ours could not be made
    // A network port (socket://, rfc2217://):
    HostNotFound,        // the name is unknown, or no resolver answered in time
    ConnectionRefused,   // nothing listens on that port
    NoAnswer,            // the host did not answer within 3 s
    NotRfc2217,          // no COM-PORT option confirmed within 3 s
    NetworkInUse,        // the server closed at once: another computer has the port
    RoundTripTooLong,    // the network is too slow for the unit's reply time-outs
    NetworkCannotClaim,  // the claim that keeps the server's port ours could not be made
};

// One open serial device. Owns its descriptor and its exclusive lock; the
// destructor closes it. Operations whose results the system never checks
// (line settings, purge, DTR, RTS toggle) return nothing: a pseudo-terminal
// refuses DTR and that is fine.
class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device that `portName` resolves to, read/write and without
    // becoming our controlling terminal, and takes an exclusive flock so that
    // no other program (and no second open of ours) shares it. The lock goes
    // with the descriptor, so our own close-and-reopen works for any user.
    // On Windows the COM device is opened without sharing (a port another
    // program holds is InUse), and the system timer runs at 1 ms while it is
    // open, so that the read interval's 10 ms waits are not 15.6 ms.
    OpenResult Open(std::string_view portName);
    // The same for a device path the caller has resolved already.
    OpenResult Open_Path(const std::string& path);
    // Takes a connected and prepared network port as the open port: its
    // URL is the path, its socket the handle. Closes what was open.
    void Adopt(std::unique_ptr<Network_Port> port);
    void Close();
    // The device path of the open port (as resolved, links not followed);
    // empty when closed.
    const std::string& Path() const { return path_; }
    bool IsOpen() const { return fd_ != kNo_Port; }
    // The handle, for the receive wait and the adapter's latency timer;
    // kNo_Port when closed.
    Port_Handle Handle() const { return fd_; }
    // The network port while one is open; null for a local device.
    Network_Port* Network() const { return network_.get(); }
    // The bytes received and not read yet.
    std::size_t Unread() const;

    // A network port takes its line settings, DTR and RTS handling as its
    // server has them (set at connect for rfc2217://): these calls leave it
    // alone. Its purge asks the server to purge.

    // Raw mode with the receiver on and no flow control, then the baud rate
    // (any rate the driver takes), data bits, stop bits and parity.
    void ApplyLineSettings(const LineSettings& settings) const;
    // Lets the driver raise RTS while it transmits, where it can.
    void EnableRtsToggle() const;
    // Discards what waits in both directions, or only on the receive side.
    void Purge() const;
    void PurgeReceive() const;
    void SetDtr(bool on) const;

    // Writes every byte and waits until they have left the driver. False when
    // the port is closed, the write fails, or the line does not take a byte
    // for `stallMs` milliseconds.
    bool Write(const std::uint8_t* data, std::size_t length, int stallMs = 2000) const;

private:
    void Local_Close();
    void Local_ApplyLineSettings(const LineSettings& settings) const;
    void Local_EnableRtsToggle() const;
    void Local_Purge() const;
    void Local_PurgeReceive() const;
    void Local_SetDtr(bool on) const;
    bool Local_Write(const std::uint8_t* data, std::size_t length, int stallMs) const;

    Port_Handle fd_ = kNo_Port;
    std::string path_;
    std::unique_ptr<Network_Port> network_;
#ifdef _WIN32
    // The system timer at 1 ms while a network port is open, as for a COM
    // port: the read interval's waits are 10 ms, not the 15.6 ms tick.
    std::unique_ptr<Exact_Sleep> fineTimer_;
#endif
};

}  // namespace platform
