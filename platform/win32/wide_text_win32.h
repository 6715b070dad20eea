#pragma once
// Windows only: the system's texts are UTF-8, the Windows API's are UTF-16.
// Every name that goes to the system (a file in a profile folder with any
// characters, a registry path, a COM device) goes through these.

#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD, as the system converts them.
std::wstring Wide(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8(std::wstring_view wide);

// The system's text for an error code (GetLastError), without the trailing
// line break, and with the number: "Access is denied. (5)".
std::string Error_Text(unsigned long error);

}  // namespace platform::win32
