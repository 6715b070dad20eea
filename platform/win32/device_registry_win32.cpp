// The serial enumerator's device list in the registry, and the Ports device
// class through SetupAPI when that list has no FTDI port. Only read: the
// updater never changes what Windows knows about its devices.
#include "platform/device_registry.h"

#include "platform/ascii.h"
#include "platform/win32/registry_win32.h"
#include "platform/serial_port.h"
#include "platform/win32/wide_text_win32.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

struct Registry_Root {
    HKEY hive = HKEY_LOCAL_MACHINE;
    std::wstring subKey;  // below the hive, no trailing backslash; empty: the hive
};

Registry_Root& Root()
{
    static Registry_Root root;
    return root;
}

std::string& File_Root()
{
    static std::string root = "/";
    return root;
}

constexpr const char* kSerenum_Enum = "SYSTEM\\CurrentControlSet\\Services\\Serenum\\Enum";
constexpr const char* kDevice_Enum = "SYSTEM\\CurrentControlSet\\Enum\\";
// Far more devices than a computer has ports: a "Count" beyond it is not
// believed, and only this many values are looked at.
constexpr std::uint32_t kMax_Devices = 1024;
// A value longer than this (in UTF-16 units) is not one Windows wrote.
constexpr DWORD kMax_Text = 4096;

std::wstring Full_Path(const std::string& path)
{
    const Registry_Root& root = Root();
    const std::wstring relative = win32::Wide(path);
    if (root.subKey.empty()) return relative;
    return relative.empty() ? root.subKey : root.subKey + L"\\" + relative;
}

// An identifier names a key below Enum: it has to be a relative path there.
bool Plausible_Identifier(std::string_view identifier)
{
    return !identifier.empty() && identifier.front() != '\\' && identifier.find('\0') == std::string_view::npos;
}

std::string Device_Key(const std::string& identifier)
{
    return kDevice_Enum + identifier;
}

// The only maker whose adapters the updater takes (a case-sensitive part of
// the device's manufacturer text, as the scan has always compared it).
constexpr std::string_view kFtdi = "FTDI";

// An installed driver keeps the manufacturer as an indirect string,
// "@oem5.inf,%ftdi%;FTDI": the text itself follows the last ';'.
std::string Plain_Manufacturer(std::string mfg)
{
    if (const auto semicolon = mfg.rfind(';'); semicolon != std::string::npos) mfg.erase(0, semicolon + 1);
    return mfg;
}

// The Ports device class ("Ports (COM & LPT)" in Device Manager).
constexpr GUID kPorts_Class = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A port of the Ports class as SetupAPI tells it.
struct Class_Port {
    std::string manufacturer;
    std::string portName;
};

// The FTDI ports of the last look at the Ports class, by device instance
// identifier; empty while the serial enumerator's list has an FTDI port.
// The scan, --list and the station's probe threads read it.
std::mutex g_class_lock;
std::map<std::string, Class_Port> g_class_ports;  // guarded by g_class_lock

std::optional<Class_Port> Class_Port_Of(const std::string& identifier)
{
    const std::lock_guard<std::mutex> lock(g_class_lock);
    const auto found = g_class_ports.find(identifier);
    if (found == g_class_ports.end()) return std::nullopt;
    return found->second;
}

// UTF-16 held in a byte buffer Windows filled (a value need not end with a
// NUL): up to its first NUL, or for a list (REG_MULTI_SZ) whole, its
// entries apart by NULs.
std::wstring Text_Of(const std::vector<BYTE>& bytes, DWORD size, bool list = false)
{
    std::wstring text(std::min<std::size_t>(size, bytes.size()) / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    if (!list) text.resize(std::wcslen(text.c_str()));
    return text;
}

// A text property of a device (SPDRP_MFG, SPDRP_HARDWAREID), its whole
// value; nullopt when the device has none or it is beyond any sane length.
std::optional<std::wstring> Device_Property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    std::vector<BYTE> bytes(512);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        if (::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, bytes.data(),
                                                static_cast<DWORD>(bytes.size()), &size)) {
            if (type != REG_SZ && type != REG_MULTI_SZ) return std::nullopt;
            return Text_Of(bytes, size, type == REG_MULTI_SZ);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size > kMax_Text * sizeof(wchar_t)) return std::nullopt;
        bytes.resize(size);
    }
    return std::nullopt;
}

// The port name in the device's own key ("Device Parameters"), as its
// driver wrote it.
std::optional<std::string> Device_Key_Port_Name(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE || key == nullptr) return std::nullopt;
    const std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&::RegCloseKey)> owned(key, &::RegCloseKey);
    std::vector<BYTE> bytes(64 * sizeof(wchar_t));
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(bytes.size());
    if (::RegQueryValueExW(key, L"PortName", nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    return win32::Utf8(Text_Of(bytes, size));
}

// A parallel port shares the Ports class with the COM ports: its name is
// LPTn, and its hardware identifiers are the parallel port's (PNP0400,
// PNP0401) or its enumerator's.
bool Parallel_Port(const std::string& portName, const std::wstring& hardwareIds)
{
    if (portName.size() >= 3 && Equals_No_Case(std::string_view(portName).substr(0, 3), "LPT")) return true;
    for (std::size_t at = 0; at < hardwareIds.size();) {
        std::size_t end = hardwareIds.find(L'\0', at);
        if (end == std::wstring::npos) end = hardwareIds.size();
        const std::string id = win32::Utf8(std::wstring_view(hardwareIds).substr(at, end - at));
        for (const char* parallel : {"*PNP0400", "*PNP0401", "ACPI\\PNP0400", "ACPI\\PNP0401"})
            if (Equals_No_Case(id, parallel)) return true;
        if (id.size() >= 7 && Equals_No_Case(std::string_view(id).substr(0, 7), "LPTENUM")) return true;
        at = end + 1;
    }
    return false;
}

// The present FTDI COM ports of the Ports device class, by device instance
// identifier, in SetupAPI's order; nullopt when the class cannot be listed.
std::optional<std::vector<std::pair<std::string, Class_Port>>> Ports_Class_Ftdi(std::string* why)
{
    const HDEVINFO set = ::SetupDiGetClassDevsW(&kPorts_Class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        if (why) *why = win32::Error_Text(::GetLastError());
        return std::nullopt;
    }
    const std::unique_ptr<void, decltype(&::SetupDiDestroyDeviceInfoList)> owned(set, &::SetupDiDestroyDeviceInfoList);
    std::vector<std::pair<std::string, Class_Port>> ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; i < kMax_Devices && ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        // An instance identifier has at most 200 characters.
        wchar_t instance[256] = {};
        if (!::SetupDiGetDeviceInstanceIdW(set, &device, instance, static_cast<DWORD>(std::size(instance) - 1), nullptr))
            continue;
        std::string identifier = win32::Utf8(instance);
        if (!Plausible_Identifier(identifier)) continue;
        const auto mfg = Device_Property(set, device, SPDRP_MFG);
        if (!mfg) continue;
        Class_Port port{Plain_Manufacturer(win32::Utf8(*mfg)), {}};
        if (port.manufacturer.find(kFtdi) == std::string::npos) continue;
        const auto name = Device_Key_Port_Name(set, device);
        if (!name || Parallel_Port(*name, Device_Property(set, device, SPDRP_HARDWAREID).value_or(L"")) ||
            PortNumberOf(*name) == 0)
            continue;
        port.portName = *name;
        ports.emplace_back(std::move(identifier), std::move(port));
    }
    return ports;
}

bool Lists_Ftdi_Port(const std::vector<std::string>& ids)
{
    return std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
        const auto mfg = Device_Manufacturer(id);
        return mfg && mfg->find(kFtdi) != std::string::npos && Device_Port_Name(id).has_value();
    });
}

}  // namespace

namespace win32 {

std::optional<std::string> Registry_Text(const std::string& path, const std::string& name, unsigned long* error)
{
    const std::wstring key = Full_Path(path);
    const std::wstring value = Wide(name);
    // RegGetValue terminates what it returns; a value that grows between the
    // size query and the read is asked for again, a few times.
    std::wstring text;
    LSTATUS r = ERROR_MORE_DATA;
    for (int attempt = 0; attempt < 4 && r == ERROR_MORE_DATA; ++attempt) {
        DWORD bytes = 0;
        r = ::RegGetValueW(Root().hive, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (r != ERROR_SUCCESS) break;
        if (bytes > kMax_Text * sizeof(wchar_t)) {
            r = ERROR_INVALID_DATA;
            break;
        }
        text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        r = ::RegGetValueW(Root().hive, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
        if (r == ERROR_SUCCESS) text.resize(bytes / sizeof(wchar_t));
    }
    if (error != nullptr) *error = static_cast<unsigned long>(r);
    if (r != ERROR_SUCCESS) return std::nullopt;
    const auto end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return Utf8(text);
}

std::optional<std::uint32_t> Registry_Number(const std::string& path, const std::string& name, unsigned long* error)
{
    const std::wstring key = Full_Path(path);
    const std::wstring value = Wide(name);
    DWORD number = 0;
    DWORD bytes = sizeof number;
    const LSTATUS r = ::RegGetValueW(Root().hive, key.c_str(), value.c_str(), RRF_RT_REG_DWORD, nullptr, &number, &bytes);
    if (error != nullptr) *error = static_cast<unsigned long>(r);
    if (r != ERROR_SUCCESS || bytes != sizeof number) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

}  // namespace win32

void Set_Device_Root(const std::string& root)
{
    File_Root() = root.empty() ? std::string("/") : root;
}

const std::string& Device_Root()
{
    return File_Root();
}

void Set_Registry_Root(Registry_Hive hive, const std::string& subKey)
{
    std::wstring key = win32::Wide(subKey);
    while (!key.empty() && key.back() == L'\\') key.pop_back();
    Root() = {hive == Registry_Hive::Current_User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, std::move(key)};
}

namespace {

std::optional<std::vector<std::string>> Serenum_Identifiers(std::string* why)
{
    unsigned long error = 0;
    const auto count = win32::Registry_Number(kSerenum_Enum, "Count", &error);
    // Without serially enumerated devices Windows keeps no list at all.
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    if (!count) {
        if (why) *why = win32::Error_Text(error == ERROR_SUCCESS ? ERROR_INVALID_DATA : error);
        return std::nullopt;
    }
    std::vector<std::string> ids;
    for (std::uint32_t i = 0; i < std::min(*count, kMax_Devices); ++i) {
        // A value that is gone or of another type is a device that went
        // while the list was read: it is left out.
        auto id = win32::Registry_Text(kSerenum_Enum, std::to_string(i));
        if (id && Plausible_Identifier(*id)) ids.push_back(std::move(*id));
    }
    return ids;
}

}  // namespace

std::optional<std::vector<std::string>> Serial_Device_Identifiers(std::string* why)
{
    {
        const std::lock_guard<std::mutex> lock(g_class_lock);
        g_class_ports.clear();
    }
    std::string serenumWhy;
    auto serenum = Serenum_Identifiers(&serenumWhy);
    // The enumerator lists only the ports whose driver has it on, and many
    // an industrial PC has it off: without an FTDI port there, the Ports
    // class is asked.
    if (serenum && Lists_Ftdi_Port(*serenum)) return serenum;
    std::string classWhy;
    auto fromClass = Ports_Class_Ftdi(&classWhy);
    if (!fromClass) {
        if (!serenum && why) *why = serenumWhy + "; the Ports class: " + classWhy;
        return serenum;
    }
    // The class lists every port present: with no FTDI port there either,
    // the enumerator's list stands as it is (it names the other makers').
    if (fromClass->empty() && serenum) return serenum;
    std::vector<std::string> ids;
    const std::lock_guard<std::mutex> lock(g_class_lock);
    for (auto& [identifier, port] : *fromClass) {
        if (g_class_ports.count(identifier) != 0) continue;
        ids.push_back(identifier);
        g_class_ports.emplace(identifier, std::move(port));
    }
    return ids;
}

std::optional<std::string> Device_Manufacturer(const std::string& identifier)
{
    if (!Plausible_Identifier(identifier)) return std::nullopt;
    if (auto port = Class_Port_Of(identifier)) return std::move(port->manufacturer);
    auto mfg = win32::Registry_Text(Device_Key(identifier), "Mfg");
    if (!mfg) return std::nullopt;
    return Plain_Manufacturer(std::move(*mfg));
}

std::optional<std::string> Device_Serial_Number(const std::string& identifier)
{
    if (!Plausible_Identifier(identifier)) return std::nullopt;
    // <enumerator>\<device>\<instance>
    const auto first = identifier.find('\\');
    if (first == std::string::npos) return std::nullopt;
    const auto second = identifier.find('\\', first + 1);
    const std::string_view enumerator(identifier.data(), first);
    const std::string_view device = std::string_view(identifier).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);

    if (Equals_No_Case(enumerator, "FTDIBUS")) {
        // VID_0403+PID_6001+A50285BIA: the chip's serial number and the letter
        // of its port (A for a single-port chip, A to D on a multi-port one).
        const auto plus = device.find('+');
        const auto plus2 = plus == std::string_view::npos ? plus : device.find('+', plus + 1);
        if (plus2 == std::string_view::npos) return std::nullopt;
        std::string_view serial = device.substr(plus2 + 1);
        if (!serial.empty() && serial.back() >= 'A' && serial.back() <= 'D') serial.remove_suffix(1);
        if (serial.empty()) return std::nullopt;
        return std::string(serial);
    }
    if (Equals_No_Case(enumerator, "USB") && second != std::string::npos) {
        // A device without a serial number gets an instance made up by
        // Windows, "5&2c3b1c4&0&1": that is no serial number.
        const std::string_view instance = std::string_view(identifier).substr(second + 1);
        if (instance.empty() || instance.find_first_of("&\\") != std::string_view::npos) return std::nullopt;
        return std::string(instance);
    }
    return std::nullopt;
}

std::optional<std::string> Device_Port_Name(const std::string& identifier)
{
    if (!Plausible_Identifier(identifier)) return std::nullopt;
    if (auto port = Class_Port_Of(identifier)) return std::move(port->portName);
    auto name = win32::Registry_Text(Device_Key(identifier) + "\\Device Parameters", "PortName");
    if (!name || PortNumberOf(*name) == 0) return std::nullopt;
    return name;
}

std::string Com_Device_Path(const std::string& portName)
{
    const unsigned n = PortNumberOf(portName);
    return n == 0 ? std::string{} : "\\\\.\\COM" + std::to_string(n);
}

bool Com_Port_Exists(const std::string& portName)
{
    const unsigned n = PortNumberOf(portName);
    if (n == 0) return false;
    const std::wstring name = L"COM" + std::to_wstring(n);
    COMMCONFIG config{};
    DWORD size = sizeof config;
    config.dwSize = size;
    if (::GetDefaultCommConfigW(name.c_str(), &config, &size)) return true;
    wchar_t target[512];
    return ::QueryDosDeviceW(name.c_str(), target, static_cast<DWORD>(std::size(target))) != 0;
}

}  // namespace platform
