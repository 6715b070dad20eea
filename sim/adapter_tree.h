#pragma once
// The device tree of virtual USB serial adapters, laid out as sysfs lays out
// real ones: the tty class entry links to the tty under the adapter's port,
// whose "device" link leads to the port (where an FTDI chip keeps its
// latency_timer), two levels below the USB device that names its
// manufacturer and serial number; dev/ttyUSB<N> links to the port's device,
// a pseudo-terminal served by a virtual unit (or anything).
//
// The updater's device registry reads the tree while the object lives, so
// the demo and the tests run the real scan against virtual adapters.

#include "platform/device_registry.h"

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace sim {

class Adapter_Tree {
public:
    Adapter_Tree() { platform::Set_Device_Root(root_.string()); }
    ~Adapter_Tree() { platform::Set_Device_Root("/"); }
    Adapter_Tree(const Adapter_Tree&) = delete;
    Adapter_Tree& operator=(const Adapter_Tree&) = delete;

    const std::filesystem::path& Root() const { return root_; }

    // Adds ttyUSB<n> made by `manufacturer` (none when null); its device node
    // links to `devicePath` (none when empty). An FTDI adapter has its
    // latency timer at the chip's 16 ms and the USB serial number `serial`
    // (by default FTOV followed by n in four digits).
    void Add_Adapter(int n, const char* manufacturer, const std::string& devicePath, std::string serial = {})
    {
        namespace fs = std::filesystem;
        const std::string num = std::to_string(n);
        const fs::path usb = root_ / "sys/devices/usb1" / ("1-" + num);
        const fs::path port = usb / ("1-" + num + ":1.0") / ("ttyUSB" + num);
        const fs::path tty = port / "tty" / ("ttyUSB" + num);
        fs::create_directories(tty);
        if (manufacturer) std::ofstream(usb / "manufacturer") << manufacturer << "\n";
        if (manufacturer && std::string_view(manufacturer) == "FTDI") {
            if (serial.empty()) {
                char text[16];
                std::snprintf(text, sizeof text, "FTOV%04d", n);
                serial = text;
            }
            std::ofstream(usb / "idVendor") << "0403\n";
            std::ofstream(usb / "idProduct") << "6001\n";
            std::ofstream(port / "latency_timer") << "16\n";
        }
        if (!serial.empty()) std::ofstream(usb / "serial") << serial << "\n";
        fs::create_directory_symlink(port, tty / "device");
        fs::create_directories(root_ / "sys/class/tty");
        fs::create_directory_symlink(tty, root_ / "sys/class/tty" / ("ttyUSB" + num));
        if (!devicePath.empty()) {
            fs::create_directories(root_ / "dev");
            fs::create_symlink(devicePath, root_ / "dev" / ("ttyUSB" + num));
        }
    }

    // Unplugs ttyUSB<n>: its device node and its tty class entry go.
    void Remove_Adapter(int n)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::remove(root_ / "dev" / ("ttyUSB" + std::to_string(n)), ec);
        fs::remove(root_ / "sys/class/tty" / ("ttyUSB" + std::to_string(n)), ec);
    }

    // The latency timer file of ttyUSB<n>; it exists once an FTDI adapter
    // of that number was added.
    std::filesystem::path Latency_Timer_File(int n) const
    {
        return root_ / "sys/class/tty" / ("ttyUSB" + std::to_string(n)) / "device/latency_timer";
    }

private:
    QTemporaryDir dir_;
    std::filesystem::path root_{dir_.path().toStdString()};
};

}  // namespace sim
