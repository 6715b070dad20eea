/*
 * Tests the device registry against a fake filesystem tree built by sim::Adapter_Tree, whose root
 * the registry's functions read serial adapters from. Each fixture opens a pseudo-terminal, and
 * its slave path becomes the device node of every adapter added with one. Listing, manufacturer,
 * COM name and COM path look-ups are checked, including a missing tree, missing nodes and
 * malformed names.
 */
#include "platform/device_registry.h"
#include "sim/adapter_tree.h"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class Fake_Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[256];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ptyPath = name;
    }
    void TearDown() override
    {
        ::close(master);
        ::close(slave);
    }
    void Add_Adapter(int n, const char* manufacturer, bool withDevNode = true)
    {
        // An empty path adds the adapter without a device node.
        tree.Add_Adapter(n, manufacturer, withDevNode ? ptyPath : std::string());
    }
    sim::Adapter_Tree tree;
    // Declared after tree, so the tree is built before this reference to its root is taken.
    const fs::path& root = tree.Root();
    int master = -1, slave = -1;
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
    // Added as 10, 2, 0 and listed as 0, 2, 10: numeric order, where text order would put ttyUSB10
    // before ttyUSB2. ttyS0 is left out.
    EXPECT_EQ(*ids, (std::vector<std::string>{"ttyUSB0", "ttyUSB2", "ttyUSB10"}));
    EXPECT_EQ(platform::Device_Manufacturer("ttyUSB10"), "FTDI");
    EXPECT_EQ(platform::Device_Manufacturer("ttyUSB2"), "Prolific");
    EXPECT_EQ(platform::Device_Manufacturer("ttyUSB0"), std::nullopt);
    // The COM number is the adapter number plus one: ttyUSB10 gives COM11.
    EXPECT_EQ(platform::Device_Port_Name("ttyUSB10"), "COM11");
    EXPECT_EQ(platform::Device_Port_Name("ttyUSB7"), std::nullopt);  // gone
}

TEST_F(Fake_Tree, NoTtyClassMeansNoList)
{
    // With no tty class directory the result is nullopt, not an empty list.
    EXPECT_EQ(platform::Serial_Device_Identifiers(), std::nullopt);
}

TEST_F(Fake_Tree, ComNamesResolveToCharacterDevices)
{
    Add_Adapter(4, "FTDI");
    Add_Adapter(5, "FTDI", false);
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev/ttyUSB6") << "a plain file";

    EXPECT_EQ(platform::Com_Device_Path("COM5"), (root / "dev/ttyUSB4").string());
    // The device prefix is accepted, and COM10 maps back to ttyUSB9.
    EXPECT_EQ(platform::Com_Device_Path("\\\\.\\COM10"), (root / "dev/ttyUSB9").string());
    for (const char* bad : {"COM0", "COMX", "COM", "LPT1", "COM-1", "COM5x"})
        EXPECT_EQ(platform::Com_Device_Path(bad), "") << bad;
    EXPECT_TRUE(platform::Com_Port_Exists("COM5"));
    EXPECT_FALSE(platform::Com_Port_Exists("COM6"));  // no device node
    EXPECT_FALSE(platform::Com_Port_Exists("COM7"));  // not a character device
    EXPECT_FALSE(platform::Com_Port_Exists("COM0"));
}

}  // namespace
