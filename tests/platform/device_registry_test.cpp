#include "platform/device_registry.h"

#include <pty.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A fake tree laid out as sysfs lays out USB serial adapters: the tty class
// entry links to the tty under the adapter's port, whose "device" link leads
// to the port, two levels below the USB device that names its manufacturer.
class Fake_Tree : public ::testing::Test {
protected:
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    int master = -1, slave = -1;

    void SetUp() override
    {
        char name[256];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ptyPath = name;
        platform::Set_Device_Root(root.string());
    }
    void TearDown() override
    {
        platform::Set_Device_Root("/");
        ::close(master);
        ::close(slave);
    }
    void Add_Adapter(int n, const char* manufacturer, bool withDevNode = true)
    {
        const fs::path usb = root / "sys/devices/usb1" / ("1-" + std::to_string(n));
        const fs::path port = usb / ("1-" + std::to_string(n) + ":1.0") / ("ttyUSB" + std::to_string(n));
        const fs::path tty = port / "tty" / ("ttyUSB" + std::to_string(n));
        fs::create_directories(tty);
        if (manufacturer) std::ofstream(usb / "manufacturer") << manufacturer << "\n";
        fs::create_directory_symlink(port, tty / "device");
        fs::create_directories(root / "sys/class/tty");
        fs::create_directory_symlink(tty, root / "sys/class/tty" / ("ttyUSB" + std::to_string(n)));
        if (withDevNode) {
            fs::create_directories(root / "dev");
            fs::create_symlink(ptyPath, root / "dev" / ("ttyUSB" + std::to_string(n)));
        }
    }
    std::string ptyPath;
};

TEST_F(Fake_Tree, ListsUsbSerialDevicesInNumberOrder)
{
    Add_Adapter(10, "FTDI");
    Add_Adapter(2, "Prolific");
    Add_Adapter(0, nullptr);
    fs::create_directories(root / "sys/class/tty/ttyS0");  // not a USB adapter

    const auto ids = platform::Serial_Device_Identifiers();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"ttyUSB0", "ttyUSB2", "ttyUSB10"}));
    EXPECT_EQ(platform::Device_Manufacturer("ttyUSB10"), "FTDI");
    EXPECT_EQ(platform::Device_Manufacturer("ttyUSB2"), "Prolific");
    EXPECT_EQ(platform::Device_Manufacturer("ttyUSB0"), std::nullopt);
    EXPECT_EQ(platform::Device_Port_Name("ttyUSB10"), "COM11");
    EXPECT_EQ(platform::Device_Port_Name("ttyUSB7"), std::nullopt);  // gone
}

TEST_F(Fake_Tree, NoTtyClassMeansNoList)
{
    EXPECT_EQ(platform::Serial_Device_Identifiers(), std::nullopt);
}

TEST_F(Fake_Tree, ComNamesResolveToCharacterDevices)
{
    Add_Adapter(4, "FTDI");
    Add_Adapter(5, "FTDI", false);
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev/ttyUSB6") << "a plain file";

    EXPECT_EQ(platform::Com_Device_Path("COM5"), (root / "dev/ttyUSB4").string());
    EXPECT_EQ(platform::Com_Device_Path("\\\\.\\COM10"), (root / "dev/ttyUSB9").string());
    for (const char* bad : {"COM0", "COMX", "COM", "LPT1", "COM-1", "COM5x"})
        EXPECT_EQ(platform::Com_Device_Path(bad), "") << bad;
    EXPECT_TRUE(platform::Com_Port_Exists("COM5"));
    EXPECT_FALSE(platform::Com_Port_Exists("COM6"));  // no device node
    EXPECT_FALSE(platform::Com_Port_Exists("COM7"));  // not a character device
    EXPECT_FALSE(platform::Com_Port_Exists("COM0"));
}

}  // namespace
