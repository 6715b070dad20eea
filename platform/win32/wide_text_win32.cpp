/*
 * Converts between UTF-8 and UTF-16 with the system's two-pass calls: the first asks only for the
 * length the result needs, the second fills a buffer of exactly that length. Error_Text relies on
 * Utf8 to turn the system's message for an error code into text.
 */
#include "platform/win32/wide_text_win32.h"

#include <windows.h>

#include <climits>

namespace platform::win32 {

std::wstring Wide(std::string_view utf8)
{
    // The system calls take an int count, so empty input or input longer than INT_MAX gives an
    // empty string.
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    const int length = static_cast<int>(utf8.size());
    // An explicit length means no terminator is counted, so `needed` is exactly the text's
    // characters.
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
    return wide;
}

std::string Utf8(std::wstring_view wide)
{
    if (wide.empty() || wide.size() > INT_MAX) return {};
    const int length = static_cast<int>(wide.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

std::string Error_Text(unsigned long error)
{
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // With ALLOCATE_BUFFER the system allocates `text` itself, and LocalFree releases it below;
    // `n` excludes the terminator and is only used when `text` exists.
    std::wstring_view message(text, text != nullptr ? n : 0);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.remove_suffix(1);
    // An unknown code still gives text, as "Error (1234)".
    std::string result = message.empty() ? std::string("Error") : Utf8(message);
    if (text != nullptr) ::LocalFree(text);
    return result + " (" + std::to_string(error) + ")";
}

}  // namespace platform::win32
