// The program's own version resource (VS_VERSION_INFO), read back from its
// file as Windows reads it.
#include "platform/version_block.h"

#include "platform/win32/wide_text_win32.h"

#include <windows.h>
// windows.h names the ANSI or wide system functions by this layer's names;
// here the names are ours, and the system's are called by their W names.
#undef GetFileVersionInfo
#undef GetFileVersionInfoSize

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

struct Value {
    const char* data = nullptr;
    std::size_t room = 0;  // bytes of the block from `data` on
    UINT length = 0;       // as the system counts it: bytes, or UTF-16 units for text
};

// The value at `subBlock` of a block made by GetFileVersionInfo; nullopt when
// there is none or the block does not hold what it says it holds. The
// system's walk trusts the lengths inside the block, so the block's own
// length is checked against the buffer first.
std::optional<Value> Query(std::span<const char> block, const std::wstring& subBlock)
{
    if (block.size() < 6) return std::nullopt;
    std::uint16_t total = 0;
    std::memcpy(&total, block.data(), sizeof total);
    if (total < 6 || total > block.size()) return std::nullopt;
    void* found = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), subBlock.c_str(), &found, &length) || found == nullptr) return std::nullopt;
    const char* start = static_cast<const char*>(found);
    const char* end = block.data() + block.size();
    if (start < block.data() || start > end) return std::nullopt;
    return Value{start, static_cast<std::size_t>(end - start), length};
}

}  // namespace

std::uint32_t GetFileVersionInfoSize(const std::string& path)
{
    DWORD ignored = 0;
    return ::GetFileVersionInfoSizeW(win32::Wide(path).c_str(), &ignored);
}

bool GetFileVersionInfo(const std::string& path, std::span<char> buffer)
{
    if (buffer.empty() || buffer.size() > 0xFFFF'FFFFu) return false;
    return ::GetFileVersionInfoW(win32::Wide(path).c_str(), 0, static_cast<DWORD>(buffer.size()), buffer.data()) != 0;
}

std::optional<Translation> QueryTranslation(std::span<const char> block)
{
    const auto value = Query(block, L"\\VarFileInfo\\Translation");
    std::uint16_t pair[2] = {};
    if (!value || value->length < sizeof pair || value->room < sizeof pair) return std::nullopt;
    std::memcpy(pair, value->data, sizeof pair);
    return Translation{pair[0], pair[1]};
}

std::optional<std::string> QueryVersionString(std::span<const char> block, std::string_view subBlock)
{
    const auto value = Query(block, win32::Wide(subBlock));
    if (!value) return std::nullopt;
    // A text value's length counts UTF-16 units, its terminator included.
    const std::size_t units = std::min<std::size_t>(value->length, value->room / sizeof(wchar_t));
    std::wstring text(units, L'\0');
    if (units > 0) std::memcpy(text.data(), value->data, units * sizeof(wchar_t));
    const auto end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return win32::Utf8(text);
}

std::string OwnExecutablePath()
{
    // A path longer than MAX_PATH needs a larger buffer: grow until it fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return win32::Utf8(path);
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

}  // namespace platform
