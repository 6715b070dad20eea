// The device list as Windows keeps it: the serial enumerator's list and each
// device's key, written by the test under HKEY_CURRENT_USER with the
// machine's sub-paths, and read through the platform layer as the scan does.
// The Ports device class is SetupAPI's, which reads the machine's own device
// keys: those cases write their devices under HKEY_LOCAL_MACHINE (Wine's
// SetupAPI lists keys written so) and remove them again.
#include "platform/device_registry.h"
#include "platform/latency_timer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One key per test process, so that runs side by side do not meet.
const std::string kTest_Root = "Software\\OrvaneTest\\registry_scan_" + std::to_string(::GetCurrentProcessId());
const std::wstring kTest_Key(kTest_Root.begin(), kTest_Root.end());  // ASCII

class Registry_Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTest_Key.c_str());
        platform::Set_Registry_Root(platform::Registry_Hive::Current_User, kTest_Root);
    }
    void TearDown() override
    {
        platform::Set_Registry_Root(platform::Registry_Hive::Local_Machine);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTest_Key.c_str());
    }

    static void Set(const std::wstring& path, const wchar_t* name, const std::wstring& text)
    {
        HKEY key = Create(path);
        ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }
    static void Set(const std::wstring& path, const wchar_t* name, DWORD number)
    {
        HKEY key = Create(path);
        ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        ::RegCloseKey(key);
    }

    // One device as its driver registers it: the enumerator's list entry,
    // and the device's manufacturer, port name and latency timer.
    void Add_Device(DWORD index, const std::wstring& identifier, const wchar_t* mfg, const wchar_t* portName,
                    DWORD latency = 0)
    {
        Set(kEnum_List, std::to_wstring(index).c_str(), identifier);
        const std::wstring device = L"SYSTEM\\CurrentControlSet\\Enum\\" + identifier;
        if (mfg != nullptr) Set(device, L"Mfg", mfg);
        if (portName != nullptr) Set(device + L"\\Device Parameters", L"PortName", portName);
        if (latency != 0) Set(device + L"\\Device Parameters", L"LatencyTimer", latency);
    }

    const std::wstring kEnum_List = L"SYSTEM\\CurrentControlSet\\Services\\Serenum\\Enum";

private:
    static HKEY Create(const std::wstring& path)
    {
        HKEY key = nullptr;
        const std::wstring full = kTest_Key + L"\\" + path;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
};

constexpr const char* kFtdi_Com7 = "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000";
constexpr const char* kSilabs_Com4 = "USB\\VID_10C4&PID_EA60\\0001";
constexpr const char* kFtdi_Com3 = "FTDIBUS\\VID_0403+PID_6015+DN05XYZQA\\0000";

TEST_F(Registry_Tree, ScanReadsDevicesInTheEnumeratorsOrder)
{
    Set(kEnum_List, L"Count", 3);
    Add_Device(0, L"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", L"FTDI", L"COM7", 16);
    Add_Device(1, L"USB\\VID_10C4&PID_EA60\\0001", L"Silicon Labs", L"COM4");
    // An installed driver's indirect string.
    Add_Device(2, L"FTDIBUS\\VID_0403+PID_6015+DN05XYZQA\\0000", L"@oem5.inf,%ftdi%;FTDI", L"COM3", 1);

    const auto ids = platform::Serial_Device_Identifiers();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{kFtdi_Com7, kSilabs_Com4, kFtdi_Com3}));

    struct Expected {
        const char* id;
        const char* mfg;
        const char* serial;
        const char* port;
        std::optional<int> latency;
    };
    const Expected devices[] = {
        {kFtdi_Com7, "FTDI", "A50285BI", "COM7", 16},
        {kSilabs_Com4, "Silicon Labs", "0001", "COM4", std::nullopt},
        {kFtdi_Com3, "FTDI", "DN05XYZQ", "COM3", 1},
    };
    for (const Expected& d : devices) {
        SCOPED_TRACE(d.id);
        EXPECT_EQ(platform::Device_Manufacturer(d.id), d.mfg);
        EXPECT_EQ(platform::Device_Serial_Number(d.id), d.serial);
        EXPECT_EQ(platform::Device_Port_Name(d.id), d.port);
        EXPECT_EQ(platform::Read_Latency_Timer(d.id), d.latency);
        EXPECT_EQ(platform::Usb_Tty_Of(std::string("\\\\.\\") + d.port), d.id);
    }
    // Nothing is lowered on Windows, so nothing is ever given back.
    const platform::Latency_Timer timer = platform::Lower_Latency_Timer(platform::kNo_Port, kFtdi_Com7);
    EXPECT_EQ(timer.ms, 16);
    EXPECT_EQ(timer.found, 16);
    EXPECT_FALSE(timer.Lowered());
    EXPECT_EQ(platform::Restore_Latency_Timer(platform::kNo_Port, kFtdi_Com7, timer), 16);
    EXPECT_EQ(platform::Usb_Tty_Of("\\\\.\\COM9"), "");
}

TEST_F(Registry_Tree, WhatTheRegistryDoesNotHoldIsNoValue)
{
    // No enumerator key at all: no serially enumerated devices.
    const auto none = platform::Serial_Device_Identifiers();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A count beyond the values, a value of the wrong type, a device that
    // has gone, a port name that is no COM name.
    Set(kEnum_List, L"Count", 5);
    Add_Device(0, L"FTDIBUS\\VID_0403+PID_6001+GONE0001A\\0000", nullptr, nullptr);
    Set(kEnum_List, L"1", 7);
    Add_Device(2, L"USB\\VID_1A86&PID_7523\\5&2c3b1c4&0&1", L"wch.cn", L"LPT1");
    Add_Device(3, L"FTDIBUS\\VID_0403+PID_6001+A7000000A\\0000", L"FTDI", nullptr);
    Set(L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+A7000000A\\0000\\Device Parameters",
        L"LatencyTimer", L"16");

    const auto ids = platform::Serial_Device_Identifiers();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ(platform::Device_Manufacturer((*ids)[0]), std::nullopt);
    EXPECT_EQ(platform::Device_Port_Name((*ids)[0]), std::nullopt);
    EXPECT_EQ(platform::Device_Port_Name((*ids)[1]), std::nullopt);
    EXPECT_EQ(platform::Device_Serial_Number((*ids)[1]), std::nullopt);  // made up by Windows
    EXPECT_EQ(platform::Read_Latency_Timer((*ids)[2]), std::nullopt);     // text, not a number
    for (const char* bad : {"", "\\SYSTEM", "NOSUCH\\DEVICE\\0"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(platform::Device_Manufacturer(bad), std::nullopt);
        EXPECT_EQ(platform::Device_Port_Name(bad), std::nullopt);
        EXPECT_EQ(platform::Read_Latency_Timer(bad), std::nullopt);
    }
}

TEST(Device_Serial_Number, IsReadFromTheIdentifier)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "A50285BI"},
        {"FTDIBUS\\VID_0403+PID_6010+FT4ZT9RBB\\0000", "FT4ZT9RB"},  // port B of a dual chip
        {"ftdibus\\VID_0403+PID_6001+A50285BIA", "A50285BI"},
        {"FTDIBUS\\VID_0403+PID_6001\\0000", std::nullopt},
        {"FTDIBUS\\VID_0403+PID_6001+A\\0000", std::nullopt},
        {"USB\\VID_067B&PID_2303\\12345678", "12345678"},
        {"USB\\VID_067B&PID_2303\\6&1a2b3c4d&0&2", std::nullopt},
        {"USB\\VID_067B&PID_2303", std::nullopt},
        {"ACPI\\PNP0501\\1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, serial] : cases) EXPECT_EQ(platform::Device_Serial_Number(id), serial) << id;
}

TEST(Com_Device_Path, IsTheComDeviceName)
{
    EXPECT_EQ(platform::Com_Device_Path("COM3"), "\\\\.\\COM3");
    EXPECT_EQ(platform::Com_Device_Path("\\\\.\\com12"), "\\\\.\\COM12");
    for (const char* bad : {"COM0", "COMX", "LPT1", ""}) EXPECT_EQ(platform::Com_Device_Path(bad), "") << bad;
    EXPECT_FALSE(platform::Com_Port_Exists("COM0"));
}

// A device of the Ports class as its driver installs it: its instance key
// under the machine's Enum with the class, maker and hardware identifiers,
// and the port name in its device key.
class Ports_Class : public Registry_Tree {
protected:
    void TearDown() override
    {
        for (const std::wstring& key : made_) ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
        Registry_Tree::TearDown();
    }

    void Add_Class_Port(const std::wstring& instance, const wchar_t* mfg, const std::wstring& hardwareId,
                        const wchar_t* portName)
    {
        const std::wstring key = L"SYSTEM\\CurrentControlSet\\Enum\\" + instance;
        made_.push_back(key);
        Set_Machine(key, L"ClassGUID", REG_SZ, L"{4d36e978-e325-11ce-bfc1-08002be10318}");
        Set_Machine(key, L"Mfg", REG_SZ, mfg);
        Set_Machine(key, L"HardwareID", REG_MULTI_SZ, hardwareId + L'\0');
        Set_Machine(key + L"\\Device Parameters", L"PortName", REG_SZ, portName);
    }

    // Unique to this process, so that nothing else the machine lists is
    // taken for the test's.
    const std::wstring kTag = L"WT" + std::to_wstring(::GetCurrentProcessId());

private:
    static void Set_Machine(const std::wstring& path, const wchar_t* name, DWORD type, const std::wstring& text)
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }
    std::vector<std::wstring> made_;
};

std::string Narrow(const std::wstring& ascii)
{
    return std::string(ascii.begin(), ascii.end());
}

// Whichever list holds an FTDI port is the one read: the serial enumerator's
// first, the Ports class only when the enumerator's has none; each device's
// maker and port come from where it was listed.
TEST_F(Ports_Class, IsAskedOnlyWhenTheEnumeratorListsNoFtdiPort)
{
    const std::wstring classFtdi = L"FTDIBUS\\VID_0403+PID_6001+" + kTag + L"A\\0000";
    const std::wstring enumFtdi = L"FTDIBUS\\VID_0403+PID_6015+" + kTag + L"EA\\0000";
    const std::wstring enumOther = L"USB\\VID_10C4&PID_EA60\\" + kTag;
    const struct {
        const char* what;
        bool enumeratorKey;  // the enumerator's list exists
        bool enumeratorFtdi; // ... and holds an FTDI port
        bool classFtdi;      // the Ports class holds one
        std::vector<std::string> listed;
    } cases[] = {
        {"both lists: the enumerator's", true, true, true, {Narrow(enumFtdi)}},
        {"the class only, no enumerator key", false, false, true, {Narrow(classFtdi)}},
        {"the enumerator lists another maker's port", true, false, true, {Narrow(classFtdi)}},
        {"no FTDI port in either: the enumerator's list", true, false, false, {Narrow(enumOther)}},
        {"neither list", false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.enumeratorKey) {
            Set(kEnum_List, L"Count", 1);
            if (c.enumeratorFtdi) Add_Device(0, enumFtdi, L"FTDI", L"COM5");
            else Add_Device(0, enumOther, L"Silicon Labs", L"COM4");
        }
        if (c.classFtdi) Add_Class_Port(classFtdi, L"@oem7.inf,%ftdi%;FTDI", L"FTDIBUS\\COMPORT&VID_0403&PID_6001", L"COM9");

        const auto ids = platform::Serial_Device_Identifiers();
        ASSERT_TRUE(ids);
        EXPECT_EQ(*ids, c.listed);
        if (c.listed == std::vector<std::string>{Narrow(classFtdi)}) {
            EXPECT_EQ(platform::Device_Manufacturer(c.listed[0]), "FTDI");
            EXPECT_EQ(platform::Device_Port_Name(c.listed[0]), "COM9");
            EXPECT_EQ(platform::Device_Serial_Number(c.listed[0]), Narrow(kTag));
        }
        TearDown();
    }
    SetUp();  // the fixture's own TearDown follows
}

// The class holds parallel ports and other makers' ports beside the FTDI
// ones: only FTDI COM ports are taken, each rule on its own.
TEST_F(Ports_Class, TakesOnlyFtdiComPorts)
{
    const auto id = [this](const wchar_t* device) { return L"FTDIBUS\\" + std::wstring(device) + kTag + L"A\\0000"; };
    Add_Class_Port(id(L"VID_0403+PID_6001+1"), L"FTDI", L"FTDIBUS\\COMPORT&VID_0403&PID_6001", L"COM11");
    // Another maker's port, a port named LPT, a parallel port by its
    // hardware identifier, a port whose name has no number.
    Add_Class_Port(L"USB\\VID_067B&PID_2303\\" + kTag, L"Prolific", L"USB\\VID_067B&PID_2303", L"COM12");
    Add_Class_Port(id(L"VID_0403+PID_6001+2"), L"FTDI", L"FTDIBUS\\COMPORT&VID_0403&PID_6001", L"LPT3");
    Add_Class_Port(L"ACPI\\PNP0401\\" + kTag, L"FTDI", L"*PNP0401", L"COM13");
    Add_Class_Port(id(L"VID_0403+PID_6001+3"), L"FTDI", L"FTDIBUS\\COMPORT&VID_0403&PID_6001", L"COMX");

    const auto ids = platform::Serial_Device_Identifiers();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<std::string>{Narrow(id(L"VID_0403+PID_6001+1"))});
    EXPECT_EQ(platform::Device_Port_Name(ids->at(0)), "COM11");
}

}  // namespace
