#include "platform/latency_timer.h"

#include "platform/device_registry.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr std::string_view kUsbTty = "ttyUSB";

bool Is_Usb_Tty(std::string_view name)
{
    if (!name.starts_with(kUsbTty) || name.size() == kUsbTty.size()) return false;
    return name.substr(kUsbTty.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

fs::path Timer_File(const std::string& identifier)
{
    return fs::path(Device_Root()) / "sys/class/tty" / identifier / "device/latency_timer";
}

// Root (or a udev rule's group) may write the timer directly. Written in
// place, never truncated first: a failed write leaves the value as it was.
bool Write_Timer_File(const std::string& identifier, int ms)
{
    const int file = ::open(Timer_File(identifier).c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    const std::string text = std::to_string(ms) + "\n";
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    return written;
}

}  // namespace

std::string Usb_Tty_Of(const std::string& devicePath)
{
    const fs::path path(devicePath);
    if (Is_Usb_Tty(path.filename().string())) return path.filename().string();
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (!ec && Is_Usb_Tty(target.filename().string())) return target.filename().string();
    return {};
}

std::optional<int> Read_Latency_Timer(const std::string& identifier)
{
    if (!Is_Usb_Tty(identifier)) return std::nullopt;
    // A sysfs attribute is read in one go; a short text is the whole value.
    const int fd = ::open(Timer_File(identifier).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    int ms = -1;
    const auto [end, ec] = std::from_chars(text, text + n, ms);
    if (ec != std::errc{} || ms < 0 || (end != text + n && *end != '\n')) return std::nullopt;
    return ms;
}

Latency_Timer Lower_Latency_Timer(Port_Handle fd, const std::string& identifier)
{
    Latency_Timer t;
    t.ms = t.found = Read_Latency_Timer(identifier);
    if (!t.ms || *t.ms == 1) return t;

    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        t.requested = ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
    }
    t.ms = Read_Latency_Timer(identifier);
    if (!t.ms || *t.ms <= 1) return t;

    t.written = Write_Timer_File(identifier, 1);
    t.ms = Read_Latency_Timer(identifier);
    return t;
}

std::optional<int> Restore_Latency_Timer(Port_Handle fd, const std::string& identifier, const Latency_Timer& lowered)
{
    if (!lowered.Lowered()) return Read_Latency_Timer(identifier);
    // Without the low-latency flag ftdi_sio sets the timer it keeps for the
    // port: the one it read from the chip, or the last one the file took.
    serial_struct ss{};
    if (lowered.requested && fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags &= ~ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &ss);
    }
    const std::optional<int> now = Read_Latency_Timer(identifier);
    if (now && now != lowered.found) Write_Timer_File(identifier, *lowered.found);
    return Read_Latency_Timer(identifier);
}

}  // namespace platform
