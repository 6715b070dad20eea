// POSIX serial port over the kernel's termios2 interface, which takes any baud
// rate the driver accepts (BOTHER), not only the classic Bxxx steps; a
// classic rate still goes in as its Bxxx code.
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

tcflag_t DataBitsFlag(std::uint8_t bits, tcflag_t current)
{
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    case 8: return CS8;
    default: return current & CSIZE;  // a size the line cannot do leaves it as it was
    }
}

}  // namespace

namespace {

// A classic rate goes in as its Bxxx code, so that every other user of the
// line (tcgetattr, stty) reads the rate back as it knows it; any other rate
// goes in as BOTHER with the number itself.
tcflag_t Speed_Code(std::uint32_t baud)
{
    static constexpr std::pair<std::uint32_t, tcflag_t> codes[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& [rate, code] : codes)
        if (rate == baud) return code;
    return BOTHER;
}

}  // namespace

std::uint32_t ControlFlagsFor(const LineSettings& s, std::uint32_t current)
{
    // Input speed 0 in the CIBAUD bits means "same as output".
    tcflag_t f = current & ~static_cast<tcflag_t>(CRTSCTS | CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB |
                                                  PARODD | CMSPAR);
    f |= CLOCAL | CREAD | Speed_Code(s.baudRate) | DataBitsFlag(s.dataBits, current);
    // The line has no one-and-a-half stop bits; two is the nearest it sends.
    if (s.stopBits != 0) f |= CSTOPB;
    switch (s.parity) {
    case 1: f |= PARENB | PARODD; break;
    case 2: f |= PARENB; break;
    case 3: f |= PARENB | CMSPAR | PARODD; break;  // mark: parity bit always 1
    case 4: f |= PARENB | CMSPAR; break;           // space: parity bit always 0
    default: break;
    }
    return f;
}

LineSettings ReadLineSettings(Port_Handle fd)
{
    LineSettings s;
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return s;
    s.baudRate = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
    }
    s.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 0;
    if ((t.c_cflag & PARENB) == 0) {
        s.parity = 0;
    } else if ((t.c_cflag & CMSPAR) != 0) {
        s.parity = (t.c_cflag & PARODD) != 0 ? 3 : 4;
    } else {
        s.parity = (t.c_cflag & PARODD) != 0 ? 1 : 2;
    }
    return s;
}

namespace {

// Why open() refused a device, in the terms an engineer can act on.
OpenResult Open_Failure(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return OpenResult::NoDevice;  // ENXIO: the adapter went as it was opened
    case EACCES:
    case EPERM: return OpenResult::PermissionDenied;
    case EBUSY: return OpenResult::InUse;  // held exclusively (TIOCEXCL) by another program
    default: return OpenResult::CannotOpen;
    }
}

}  // namespace

OpenResult SerialPort::Open_Path(const std::string& path)
{
    Close();
    if (path.empty()) return OpenResult::CannotOpen;
    // Non-blocking: opening must not wait for a carrier, and the receive
    // thread reads only what poll() reported.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Open_Failure(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? OpenResult::InUse : OpenResult::CannotOpen;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return OpenResult::NotCharDevice;
    }
    fd_ = fd;
    path_ = path;
    wait_ = std::make_unique<Receive_Wait>(fd_);
    return OpenResult::Ok;
}

void SerialPort::Close()
{
    if (fd_ < 0) return;
    wait_.reset();  // the wait goes before the port it waits on
    ::close(fd_);  // releases the flock with the descriptor
    fd_ = -1;
    path_.clear();
}

void SerialPort::Configure(const LineSettings& s)
{
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) return;
    // Raw bytes in both directions: no line editing, echo, signals,
    // translation or software flow control; the receiver on, modem lines
    // ignored for reception. A byte with a parity or framing error is
    // delivered as it came: with input checking on, the line discipline would
    // hand on 0x00 in its place, a byte the unit never sent. The frame's CRC
    // or checksum judges it.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag = ControlFlagsFor(s, t.c_cflag);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_ospeed = s.baudRate;
    t.c_ispeed = s.baudRate;
    ::ioctl(fd_, TCSETS2, &t);
}

void SerialPort::Enable_Rts_Toggle()
{
    serial_rs485 rs{};
    if (::ioctl(fd_, TIOCGRS485, &rs) != 0) return;  // most USB adapters have no such mode
    rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs.flags &= ~static_cast<std::uint32_t>(SER_RS485_RTS_AFTER_SEND);
    ::ioctl(fd_, TIOCSRS485, &rs);
}

void SerialPort::Purge(bool receiveOnly)
{
    ::ioctl(fd_, TCFLSH, receiveOnly ? TCIFLUSH : TCIOFLUSH);
}

void SerialPort::Set_Dtr(bool on)
{
    int bits = TIOCM_DTR;
    ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
}

bool SerialPort::Write(const std::uint8_t* data, std::size_t length, int stallMs)
{
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // The driver's queue is full: sleep until it takes more.
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, stallMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    // Like tcdrain(): the frame has left when we return.
    ::ioctl(fd_, TCSBRK, 1);
    return true;
}

}  // namespace platform
