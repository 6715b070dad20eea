// Windows serial port: the COM device opened for overlapped I/O without
// sharing, its line set through the device control block (DCB).
#include "platform/serial_port.h"

#include "platform/device_registry.h"
#include "platform/win32/wide_text_win32.h"

#include <windows.h>

#include <algorithm>

namespace platform {
namespace {

// The receive thread reads up to 16384 bytes per burst; the driver's queue
// holds at least that much (drivers may keep their own size).
constexpr DWORD kQueue_Bytes = 16384;

OpenResult Open_Failure(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:  // a COM port is held by whoever opened it first
    case ERROR_SHARING_VIOLATION: return OpenResult::InUse;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED: return OpenResult::NoDevice;
    default: return OpenResult::CannotOpen;
    }
}

// A COM name goes to the system as its device name, which also reaches COM10
// and above; any other path goes as it is.
std::wstring Device_Name(const std::string& path)
{
    const std::string device = Com_Device_Path(path);
    return win32::Wide(device.empty() ? path : device);
}

// One overlapped operation's event, closed on every path.
class Io_Event {
public:
    Io_Event() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Io_Event()
    {
        if (event_ != nullptr) ::CloseHandle(event_);
    }
    Io_Event(const Io_Event&) = delete;
    Io_Event& operator=(const Io_Event&) = delete;
    HANDLE Get() const { return event_; }

private:
    HANDLE event_;
};

// Milliseconds the line needs for `bytes` at the port's rate (start bit,
// eight data bits, parity and stop bits: 11 bits a byte at most).
DWORD Transmit_Ms(HANDLE port, std::size_t bytes)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb) || dcb.BaudRate == 0) return 0;
    const unsigned long long ms = bytes * 11ULL * 1000ULL / dcb.BaudRate + 1;
    return static_cast<DWORD>(std::min<unsigned long long>(ms, 600'000));
}

std::size_t Output_Queued(HANDLE port, bool& known)
{
    COMSTAT status{};
    DWORD errors = 0;
    known = ::ClearCommError(port, &errors, &status) != 0;
    return known ? status.cbOutQue : 0;
}

}  // namespace

LineSettings ReadLineSettings(Port_Handle port)
{
    LineSettings s;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) return s;
    s.baudRate = dcb.BaudRate;
    s.dataBits = dcb.ByteSize >= 5 && dcb.ByteSize <= 8 ? dcb.ByteSize : 8;
    s.stopBits = dcb.StopBits == ONESTOPBIT ? 0 : 2;
    s.parity = dcb.Parity <= SPACEPARITY ? dcb.Parity : 0;
    return s;
}

OpenResult SerialPort::Open_Path(const std::string& path)
{
    Close();
    if (path.empty()) return OpenResult::CannotOpen;
    const HANDLE port = ::CreateFileW(Device_Name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* no sharing */,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return Open_Failure(::GetLastError());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) {
        ::CloseHandle(port);
        return OpenResult::NotCharDevice;
    }
    ::SetupComm(port, kQueue_Bytes, kQueue_Bytes);
    // A read takes what the driver holds and returns at once, never waiting
    // for more (the receive thread waits on comm events instead). Writes have
    // no time-out of the driver's: Write bounds its own wait.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    ::SetCommTimeouts(port, &timeouts);
    // The read interval is a few milliseconds: with the default 15.6 ms
    // system tick every wait for the end of a reply would take 16 ms or more.
    ::timeBeginPeriod(1);
    fd_ = port;
    path_ = path;
    wait_ = std::make_unique<Receive_Wait>(fd_);
    return OpenResult::Ok;
}

void SerialPort::Close()
{
    if (fd_ == kNo_Port) return;
    wait_.reset();  // the wait goes before the port it waits on
    ::CloseHandle(fd_);
    ::timeEndPeriod(1);
    fd_ = kNo_Port;
    path_.clear();
}

void SerialPort::Configure(const LineSettings& s)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(fd_, &dcb)) return;
    dcb.BaudRate = s.baudRate;
    if (s.dataBits >= 5 && s.dataBits <= 8) dcb.ByteSize = s.dataBits;  // others leave it as it was
    // The line has no one-and-a-half stop bits with eight data bits; two is
    // the nearest it sends, as on every other system.
    dcb.StopBits = s.stopBits == 0 ? ONESTOPBIT : TWOSTOPBITS;
    dcb.Parity = s.parity <= SPACEPARITY ? s.parity : NOPARITY;
    // Raw bytes: no flow control of either kind, no replacement of bytes with
    // errors (the frame's CRC or checksum judges them), no abort of reads
    // after a line error. The RTS setting stays (EnableRtsToggle's), unless
    // it is handshaking.
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    ::SetCommState(fd_, &dcb);
}

void SerialPort::Enable_Rts_Toggle()
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(fd_, &dcb)) return;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;  // most USB adapters' drivers ignore it
    ::SetCommState(fd_, &dcb);
}

void SerialPort::Purge(bool receiveOnly)
{
    ::PurgeComm(fd_, receiveOnly ? PURGE_RXCLEAR : PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
}

void SerialPort::Set_Dtr(bool on)
{
    // Wine's ports (pseudo-terminals) refuse it with error 50: that is fine.
    ::EscapeCommFunction(fd_, on ? SETDTR : CLRDTR);
}

bool SerialPort::Write(const std::uint8_t* data, std::size_t length, int stallMs)
{
    if (fd_ == kNo_Port) return false;
    if (length == 0) return true;
    const Io_Event event;
    if (event.Get() == nullptr) return false;
    const DWORD stall = static_cast<DWORD>(std::max(stallMs, 1));
    std::size_t done = 0;
    while (done < length) {
        OVERLAPPED ov{};
        ov.hEvent = event.Get();
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(length - done, 1U << 20));
        if (!::WriteFile(fd_, data + done, chunk, nullptr, &ov)) {
            if (::GetLastError() != ERROR_IO_PENDING) return false;
            // The driver completes the write once it has taken every byte:
            // give it the time the line needs for them and the stall bound,
            // then more only while its queue still shrinks.
            bool known = false;
            std::size_t queued = Output_Queued(fd_, known);
            DWORD wait = stall + Transmit_Ms(fd_, chunk);
            while (::WaitForSingleObject(ov.hEvent, wait) == WAIT_TIMEOUT) {
                const std::size_t before = queued;
                queued = Output_Queued(fd_, known);
                wait = stall;
                if (known && queued != before) continue;
                // The operation must end before its OVERLAPPED goes away.
                ::CancelIoEx(fd_, &ov);
                DWORD ignored = 0;
                ::GetOverlappedResult(fd_, &ov, &ignored, TRUE);
                return false;
            }
        }
        DWORD written = 0;
        if (!::GetOverlappedResult(fd_, &ov, &written, FALSE) || written == 0) return false;
        done += written;
    }
    return true;
}

}  // namespace platform
