#pragma once
// A pseudo-terminal standing in for the unit at the end of the USB serial
// cable, so that the real termios path, the receive thread and the event
// delivery run without hardware.
//
//   testsupport::PtyPair unit;                      // the unit's end and our port
//   testsupport::ScopedComPorts map({{3, unit.PortPath()}});  // "COM3" opens it
//   comms.pCommPort = comms::TComport::COM3; comms.OpenComm();
//   unit.Write({0x17, 0x06, ...});                  // the unit answers
//   auto frame = unit.Read(8);                      // what the updater sent
//
// The fixture keeps its own descriptor of the port side open (without a
// lock), so the pseudo-terminal survives the updater's close and reopen.

#include "platform/device_registry.h"
#include "platform/serial_port.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

class PtyPair {
public:
    PtyPair()
    {
        char name[256] = {};
        if (::openpty(&unit_, &port_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
        // Raw from the start, so nothing the unit writes before the updater
        // configures the port is echoed or translated.
        termios t{};
        ::tcgetattr(port_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(port_, TCSANOW, &t);
        ::fcntl(unit_, F_SETFL, ::fcntl(unit_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        HangUp();
        ::close(port_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The device path the updater opens.
    const std::string& PortPath() const { return path_; }
    // The unit's end, for tests that need the raw descriptor.
    int UnitFd() const { return unit_; }
    // An unlocked descriptor of the port side, for reading its settings.
    int PortFd() const { return port_; }

    // The unit sends bytes to the updater. Waits while the line's buffer is
    // full (the receive thread drains it).
    void Write(std::span<const std::uint8_t> bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(unit_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{unit_, POLLOUT, 0};
                if (::poll(&p, 1, 2000) <= 0) throw std::runtime_error("pty write stalled");
            } else {
                throw std::runtime_error("pty write failed");
            }
        }
    }
    void Write(std::initializer_list<std::uint8_t> bytes) const { Write(std::span(bytes.begin(), bytes.size())); }

    // The unit's end goes away, as when the adapter is unplugged: the port
    // side reads end with an error from now on.
    void HangUp()
    {
        if (unit_ >= 0) ::close(unit_);
        unit_ = -1;
    }

    // What the updater sent: up to `n` bytes, waiting at most `timeoutMs`.
    Bytes Read(std::size_t n, int timeoutMs = 2000) const
    {
        Bytes out;
        const QDeadlineTimer deadline(timeoutMs);
        while (out.size() < n) {
            pollfd p{unit_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(deadline.remainingTime())) <= 0) break;
            std::uint8_t buf[4096];
            const ssize_t got = ::read(unit_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Waits until the updater's side has taken every byte the unit wrote.
    bool WaitUntilTaken(int timeoutMs = 2000) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        int queued = 1;
        while (::ioctl(port_, FIONREAD, &queued) == 0 && queued > 0) {
            if (deadline.hasExpired()) return false;
            ::poll(nullptr, 0, 1);
        }
        return queued == 0;
    }

private:
    int unit_ = -1;
    int port_ = -1;
    std::string path_;
};

// Port numbers that lead to device paths while it lives ("COM3" and
// "\\.\COM3" alike), as the device registry maps them: COMn is
// <root>/dev/ttyUSB(n-1), here a link to the path given, below a root of its
// own; numbers it does not map name no device. The registry's root it found
// comes back with it.
class ScopedComPorts {
public:
    explicit ScopedComPorts(const std::map<unsigned, std::string>& ports) : previous_(platform::Device_Root())
    {
        const std::filesystem::path dev = std::filesystem::path(root_.path().toStdString()) / "dev";
        std::filesystem::create_directories(dev);
        for (const auto& [number, path] : ports)
            std::filesystem::create_symlink(path, dev / ("ttyUSB" + std::to_string(number - 1)));
        platform::Set_Device_Root(root_.path().toStdString());
    }
    ~ScopedComPorts() { platform::Set_Device_Root(previous_); }
    ScopedComPorts(const ScopedComPorts&) = delete;
    ScopedComPorts& operator=(const ScopedComPorts&) = delete;

private:
    QTemporaryDir root_;
    std::string previous_;
};

// Processes events, sleeping in the event loop, until `done()` holds or
// `timeoutMs` has passed; returns whether it holds.
template <typename Pred>
bool PumpUntil(Pred done, int timeoutMs = 2000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;  // bounds each sleep, so the deadline is noticed
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace testsupport
