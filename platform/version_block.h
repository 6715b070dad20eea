#pragma once
// The program's own version block.
//
// The build places a version-information block in an ELF section of its own
// (kVersionSection) of the executable. The block is a small table of named
// values, laid out as
//     "ORVVER1\0" { key "\0" value "\0" } "\0"
// with keys such as "\VarFileInfo\Translation" (value: the language and code
// page as eight hexadecimal digits, "080904E4") and
// "\StringFileInfo\080904E4\FileVersion". Keys compare without regard to case
// and with or without their leading backslash, as version-resource paths do.
//
// On Windows the block is the program's version resource (VS_VERSION_INFO)
// as GetFileVersionInfo returns it, and the queries are VerQueryValue's on
// it; texts come back as UTF-8. The ELF section and its layout do not apply.
// windows.h makes GetFileVersionInfo and GetFileVersionInfoSize macros: code
// that calls these functions includes it before this header, or not at all.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kVersionSection = ".orvane.version";
inline constexpr std::string_view kVersionMagic{"ORVVER1\0", 8};

// Size in bytes of the version block of the ELF file at `path`; 0 when the
// file cannot be read, is no ELF file, or has no version section (on
// Windows: has no version resource).
std::uint32_t GetFileVersionInfoSize(const std::string& path);

// Reads the version block of `path` into `buffer` (sized by
// GetFileVersionInfoSize). False when the file or its section cannot be read
// or the block does not fit.
bool GetFileVersionInfo(const std::string& path, std::span<char> buffer);

struct Translation {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;
};

// The first "\VarFileInfo\Translation" entry of a block; nullopt when the block
// has none or it is malformed.
std::optional<Translation> QueryTranslation(std::span<const char> block);

// The text stored under `subBlock`; nullopt when the block has no such key.
std::optional<std::string> QueryVersionString(std::span<const char> block,
                                              std::string_view subBlock);

// The path of the running program's own file.
std::string OwnExecutablePath();

}  // namespace platform
