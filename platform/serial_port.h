#pragma once
// The serial port as the updater's serial component expects it of the
// operating system: open by port name with no sharing, line settings, purge,
// DTR, a blocking write, and a handle that the receive thread can wait on.
//
// The system names its ports as Windows does, "COM9" or "\\.\COM10"; the
// device registry maps such a name to a device path: COMn is
// /dev/ttyUSB(n-1), the name the kernel gives the n-th USB serial adapter
// (below the registry's root, which tests move). On Windows the device path
// is the COM device itself, "\\.\COMn", opened for overlapped I/O without
// sharing. Any other name is a device path already ("/dev/pts/3", a by-id
// link) and opens as it is.

#include "platform/port.h"
#include "platform/port_handle.h"
#include "platform/receive_wait.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The port number n of "COMn" or "\\.\COMn" (case-insensitive letters);
// 0 when the text is no such name or n is out of 1..65535.
unsigned PortNumberOf(std::string_view portName);

// The device a port name opens: a COM name's device through the device
// registry (empty when the registry has no path for it), any other name as
// it is.
std::string Port_Device_Path(std::string_view portName);

#ifndef _WIN32
// The termios control flags (c_cflag) that put `settings` on a line whose
// flags are `current`: receiver on, modem lines ignored, no hardware flow
// control, the baud rate taken from the explicit speed fields.
std::uint32_t ControlFlagsFor(const LineSettings& settings, std::uint32_t current);
#endif

// The line settings an open port has now, in the codes above (one and a
// half stop bits read back as two, which is what the line sends).
LineSettings ReadLineSettings(Port_Handle port);

// One open serial device. Owns its descriptor and its exclusive lock; the
// destructor closes it. Operations whose results the system never checks
// (line settings, purge, DTR, RTS toggle) return nothing: a pseudo-terminal
// refuses DTR and that is fine.
class SerialPort final : public Port {
public:
    SerialPort();
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device that `portName` names (Port_Device_Path), read/write and without
    // becoming our controlling terminal, and takes an exclusive flock so that
    // no other program (and no second open of ours) shares it. The lock goes
    // with the descriptor, so our own close-and-reopen works for any user.
    // On Windows the COM device is opened without sharing (a port another
    // program holds is InUse), and the system timer runs at 1 ms while it is
    // open, so that the read interval's 10 ms waits are not 15.6 ms.
    OpenResult Open(std::string_view portName);
    // The same for a device path the caller has resolved already.
    OpenResult Open_Path(const std::string& path);
    void Close();
    // The device path of the open port (as resolved, links not followed);
    // empty when closed.
    const std::string& Path() const { return path_; }
    bool IsOpen() const { return fd_ != kNo_Port; }
    // The handle, for the adapter's latency timer; kNo_Port when closed.
    Port_Handle Handle() const { return fd_; }

    // The port interface. Configure puts the line in raw mode with the
    // receiver on and no flow control, then sets the baud rate (any rate
    // the driver takes), data bits, stop bits and parity. Enable_Rts_Toggle
    // lets the driver raise RTS while it transmits, where it can.
    const std::string& Name() const override { return path_; }
    void Configure(const LineSettings& settings) override;
    void Enable_Rts_Toggle() override;
    void Set_Dtr(bool on) override;
    void Purge(bool receiveOnly) override;
    // Also waits until the bytes have left the driver.
    bool Write(const std::uint8_t* data, std::size_t length, int stallMs) override;
    std::size_t Unread() const override;
    Port_Wake Wait(int timeoutMs) override;
    long Read(std::uint8_t* into, std::size_t room) override;
    void Stop_Waits() override;
    bool Can_Wait() const override;
    Port_Handle Device() const override { return fd_; }

private:
    Port_Handle fd_ = kNo_Port;
    std::string path_;
    // The receive thread's wait, made at open.
    std::unique_ptr<Receive_Wait> wait_;
};

}  // namespace platform
