// COM ports arriving and leaving as Windows announces them. Under Wine no
// device ever arrives: the tests show that the registration succeeds and send
// the window the very messages Windows sends on an arrival or a removal. That
// Windows sends them for an FTDI adapter plugged in is not shown here.
#include "app/station/station.h"
#include "platform/device_registry.h"
#include "platform/device_watch.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr GUID kCom_Port_Interface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

HWND Watch_Window()
{
    return ::FindWindowExW(HWND_MESSAGE, nullptr, L"OrvaneDeviceWatch", nullptr);
}

// What Windows sends the registered window: WM_DEVICECHANGE with the event
// and, for a device interface, its class and symbolic link.
void Send_Device_Change(WPARAM event, std::optional<DWORD> deviceType)
{
    struct {
        DEV_BROADCAST_DEVICEINTERFACE_W header;
        wchar_t rest[96];
    } message{};
    message.header.dbcc_size = sizeof message;
    message.header.dbcc_devicetype = deviceType.value_or(DBT_DEVTYP_DEVICEINTERFACE);
    message.header.dbcc_classguid = kCom_Port_Interface;
    wcscpy(message.header.dbcc_name, L"\\\\?\\FTDIBUS#VID_0403+PID_6001+A50285BIA#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    ::SendMessageW(Watch_Window(), WM_DEVICECHANGE, event,
                   deviceType ? reinterpret_cast<LPARAM>(&message) : LPARAM{0});
}

TEST(Device_Watch, RegistersForComPortsAndLetsGoWithTheWatch)
{
    {
        platform::Device_Watch watch;
        EXPECT_TRUE(watch.Watching());
        EXPECT_NE(Watch_Window(), nullptr);
    }
    EXPECT_EQ(Watch_Window(), nullptr);
}

// A COM port's arrival or removal is a change; the other device messages
// (a volume, the device tree's own churn, a removal only asked for) are not.
TEST(Device_Watch, AComPortArrivingOrLeavingIsAChange)
{
    const struct {
        const char* what;
        WPARAM event;
        std::optional<DWORD> deviceType;  // nullopt: the message carries no device
        int changes;
    } cases[] = {
        {"a COM port arrives", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, 1},
        {"a COM port leaves", DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, 1},
        {"a volume arrives", DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, 0},
        {"the device tree changed", DBT_DEVNODES_CHANGED, std::nullopt, 0},
        {"a removal is asked", DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_DEVICEINTERFACE, 0},
    };
    platform::Device_Watch watch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QSignalSpy changed(&watch, &platform::Device_Watch::Changed);
        Send_Device_Change(c.event, c.deviceType);
        // Told from the event loop, not from inside the system's send.
        EXPECT_EQ(changed.count(), 0);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(changed.count(), c.changes);
    }
}

// What an arrival needs: a station that looks at the adapters only when told
// (no periodic look) gives an FTDI adapter the registry has just listed a tile
// at the arrival's message, and takes it away at the removal's.
TEST(Device_Watch, TheStationLooksAtAnArrivalAndARemoval)
{
    const std::string root = "Software\\OrvaneTest\\device_watch_" + std::to_string(::GetCurrentProcessId());
    const std::wstring rootKey(root.begin(), root.end());
    const std::wstring device = L"FTDIBUS\\VID_0403+PID_6001+WATCH01A\\0000";
    const std::wstring enumList = rootKey + L"\\SYSTEM\\CurrentControlSet\\Services\\Serenum\\Enum";
    const std::wstring deviceKey = rootKey + L"\\SYSTEM\\CurrentControlSet\\Enum\\" + device;
    ::RegDeleteTreeW(HKEY_CURRENT_USER, rootKey.c_str());
    platform::Set_Registry_Root(platform::Registry_Hive::Current_User, root);
    const auto set_text = [](const std::wstring& key, const wchar_t* name, const std::wstring& text) {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, text.c_str(),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    };

    station::Settings settings;
    settings.program = QStringLiteral("no-such-updater.exe");
    settings.rescanMs = 0;
    // The adapter's port does not exist: its probes only fail to open it.
    settings.probeMs = 60000;
    station::TStation st(settings, true, [](const QString&) {}, [](const QString&) {});
    std::vector<station::Tile_State> tiles;
    QObject::connect(&st, &station::TStation::Tile_Changed, [&tiles](const station::Tile_State& t) { tiles.push_back(t); });
    st.Start();
    QCoreApplication::processEvents();
    EXPECT_TRUE(tiles.empty());

    const DWORD one = 1;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, enumList.c_str(), L"Count", REG_DWORD, &one, sizeof one);
    set_text(enumList, L"0", device);
    set_text(deviceKey, L"Mfg", L"FTDI");
    set_text(deviceKey + L"\\Device Parameters", L"PortName", L"COM219");
    Send_Device_Change(DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tiles.empty(); }, 5000));
    ASSERT_FALSE(tiles.empty());
    EXPECT_EQ(tiles.front().adapter.port, QStringLiteral("COM219"));
    EXPECT_EQ(tiles.front().adapter.serial, QStringLiteral("WATCH01"));
    EXPECT_TRUE(tiles.front().present);

    ::RegDeleteTreeW(HKEY_CURRENT_USER, rootKey.c_str());
    Send_Device_Change(DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tiles.back().present; }, 5000));
    platform::Set_Registry_Root(platform::Registry_Hive::Local_Machine);
}

}  // namespace
