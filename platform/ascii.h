#pragma once
// Case-insensitive comparison of ASCII names (port names, resource keys), as
// the platform's own name look-ups compare them.

#include <algorithm>
#include <string_view>

namespace platform {

inline bool Equals_No_Case(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace platform
