// The serial enumerator's device list in the registry. Only read: the
// updater never changes what Windows knows about its devices.
#include "platform/device_registry.h"

#include "platform/ascii.h"
#include "platform/win32/registry_win32.h"
#include "platform/serial_port.h"
#include "platform/win32/wide_text_win32.h"

#include <windows.h>

#include <algorithm>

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

std::optional<std::vector<std::string>> Serial_Device_Identifiers(std::string* why)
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

std::optional<std::string> Device_Manufacturer(const std::string& identifier)
{
    if (!Plausible_Identifier(identifier)) return std::nullopt;
    auto mfg = win32::Registry_Text(Device_Key(identifier), "Mfg");
    if (!mfg) return std::nullopt;
    // An installed driver keeps the text as an indirect string,
    // "@oem5.inf,%ftdi%;FTDI": the text itself follows the last ';'.
    if (const auto semicolon = mfg->rfind(';'); semicolon != std::string::npos) mfg->erase(0, semicolon + 1);
    return mfg;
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
