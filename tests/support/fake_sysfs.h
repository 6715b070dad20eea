#pragma once
// A fake device tree laid out as sysfs lays out USB serial adapters: the tty
// class entry links to the tty under the adapter's port, whose "device" link
// leads to the port, two levels below the USB device that names its
// manufacturer; dev/ttyUSB<N> links to a pseudo-terminal (or anything).
// The device registry reads it while the object lives.

#include "platform/device_registry.h"

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

class Fake_Sysfs {
public:
    Fake_Sysfs() { platform::Set_Device_Root(root_.string()); }
    ~Fake_Sysfs() { platform::Set_Device_Root("/"); }
    Fake_Sysfs(const Fake_Sysfs&) = delete;
    Fake_Sysfs& operator=(const Fake_Sysfs&) = delete;

    const std::filesystem::path& Root() const { return root_; }

    // Adds ttyUSB<n> made by `manufacturer` (none when null); its device node
    // links to `devicePath` (none when empty).
    void Add_Adapter(int n, const char* manufacturer, const std::string& devicePath)
    {
        namespace fs = std::filesystem;
        const std::string num = std::to_string(n);
        const fs::path usb = root_ / "sys/devices/usb1" / ("1-" + num);
        const fs::path port = usb / ("1-" + num + ":1.0") / ("ttyUSB" + num);
        const fs::path tty = port / "tty" / ("ttyUSB" + num);
        fs::create_directories(tty);
        if (manufacturer) std::ofstream(usb / "manufacturer") << manufacturer << "\n";
        // An FTDI chip's port has the latency timer, at the chip's 16 ms.
        if (manufacturer && std::string_view(manufacturer) == "FTDI") Set_Latency_Timer(port, "16\n");
        fs::create_directory_symlink(port, tty / "device");
        fs::create_directories(root_ / "sys/class/tty");
        fs::create_directory_symlink(tty, root_ / "sys/class/tty" / ("ttyUSB" + num));
        if (!devicePath.empty()) {
            fs::create_directories(root_ / "dev");
            fs::create_symlink(devicePath, root_ / "dev" / ("ttyUSB" + num));
        }
    }

    // The latency timer file of ttyUSB<n> (which must exist).
    std::filesystem::path Latency_Timer_File(int n) const
    {
        return root_ / "sys/class/tty" / ("ttyUSB" + std::to_string(n)) / "device/latency_timer";
    }

private:
    static void Set_Latency_Timer(const std::filesystem::path& port, const char* text)
    {
        std::ofstream(port / "latency_timer") << text;
    }

    QTemporaryDir dir_;
    std::filesystem::path root_{dir_.path().toStdString()};
};

}  // namespace testsupport
