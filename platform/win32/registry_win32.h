#pragma once
// Windows only: read-only look-ups of values below the device registry's root
// (HKEY_LOCAL_MACHINE, or the key a test chose). Values are untrusted: a
// value of another type, or a text beyond any sane length, is no value.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::win32 {

// The text value `name` of the key at `path` below the root; REG_SZ only.
// Nullopt when the key or the value is missing or unreadable; the system's
// error code in `error` when given (0 when it was read).
std::optional<std::string> Registry_Text(const std::string& path, const std::string& name,
                                         unsigned long* error = nullptr);

// The REG_DWORD value `name` of the key at `path` below the root.
std::optional<std::uint32_t> Registry_Number(const std::string& path, const std::string& name,
                                             unsigned long* error = nullptr);

}  // namespace platform::win32
