/*
 * Maps USB serial adapters to COM names and USB attributes by reading the sysfs tty class under a
 * settable root directory. Listing keeps only entries named "ttyUSB<N>", ordered by N. ttyUSB<N>
 * stands for COM<N+1> in both directions. Manufacturer and serial number are read from the nearest
 * directory above the tty's device link that has the attribute file.
 */
#include "platform/device_registry.h"

#include "platform/serial_port.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace platform {
namespace {

std::string& Root()
{
    // Every path is joined under this one root, "/" until Set_Device_Root points it elsewhere.
    static std::string root = "/";
    return root;
}

fs::path Under_Root(const std::string& relative)
{
    return fs::path(Root()) / relative;
}

constexpr std::string_view kPrefix = "ttyUSB";

// N of "ttyUSB<N>", or -1.
long Usb_Number(std::string_view identifier)
{
    // "ttyUSB12" gives 12. "ttyUSB", "ttyUSB1a" (digits do not reach the end) and "ttyUSB-1"
    // (from_chars takes the sign, then n < 0) all give -1.
    if (!identifier.starts_with(kPrefix) || identifier.size() == kPrefix.size()) return -1;
    const std::string_view digits = identifier.substr(kPrefix.size());
    long n = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return -1;
    return n;
}

std::optional<std::string> First_Line(const fs::path& file)
{
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

void Set_Device_Root(const std::string& root)
{
    // An empty root falls back to "/".
    Root() = root.empty() ? std::string("/") : root;
}

const std::string& Device_Root()
{
    return Root();
}

std::optional<std::vector<std::string>> Serial_Device_Identifiers(std::string* why)
{
    // The non-throwing increment: a read error in the middle of the listing
    // fails the listing instead of escaping into the scan step.
    std::error_code ec;
    std::vector<std::string> ids;
    for (fs::directory_iterator it(Under_Root("sys/class/tty"), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (Usb_Number(name) >= 0) ids.push_back(name);
    }
    if (ec) {
        if (why) *why = ec.message();
        return std::nullopt;
    }
    // The order is numeric, not textual, so ttyUSB2 comes before ttyUSB10.
    std::sort(ids.begin(), ids.end(),
              [](const std::string& a, const std::string& b) { return Usb_Number(a) < Usb_Number(b); });
    return ids;
}

namespace {

// The first line of the USB device's attribute `name`: the tty's "device" is
// the adapter's serial port, and the USB device lies a few levels above it.
std::optional<std::string> Usb_Device_Attribute(const std::string& identifier, const char* name)
{
    if (Usb_Number(identifier) < 0) return std::nullopt;
    std::error_code ec;
    // canonical resolves the device link to its real sysfs directory, so parent_path climbs the
    // real device tree. If it cannot be resolved, there is no attribute.
    fs::path dir = fs::canonical(Under_Root("sys/class/tty/" + identifier + "/device"), ec);
    if (ec) return std::nullopt;
    // At most six directories are tried, starting at the port's own. The first that has the file
    // wins, and the walk stops at the filesystem root.
    for (int level = 0; level < 6 && !dir.empty(); ++level, dir = dir.parent_path()) {
        if (auto value = First_Line(dir / name)) return value;
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Device_Manufacturer(const std::string& identifier)
{
    return Usb_Device_Attribute(identifier, "manufacturer");
}

std::optional<std::string> Device_Serial_Number(const std::string& identifier)
{
    return Usb_Device_Attribute(identifier, "serial");
}

std::optional<std::string> Device_Port_Name(const std::string& identifier)
{
    const long n = Usb_Number(identifier);
    std::error_code ec;
    if (n < 0 || !fs::exists(Under_Root("sys/class/tty/" + identifier), ec)) return std::nullopt;
    // ttyUSB0 becomes COM1. There is no name unless the tty's sysfs entry exists.
    return "COM" + std::to_string(n + 1);
}

std::string Com_Device_Path(const std::string& portName)
{
    const unsigned n = PortNumberOf(portName);
    // Zero from PortNumberOf means no path. A value of 3 gives dev/ttyUSB2 under the root.
    return n == 0 ? std::string{} : Under_Root("dev/ttyUSB" + std::to_string(n - 1)).string();
}

bool Com_Port_Exists(const std::string& portName)
{
    const std::string path = Com_Device_Path(portName);
    struct stat st{};
    // The port exists only when the path is non-empty and names a character device.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace platform
