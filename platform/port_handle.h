#pragma once
// What the system hands out for an open serial device: a descriptor on
// POSIX, a file handle on Windows. Only the platform layer looks inside it.

namespace platform {

#ifdef _WIN32
using Port_Handle = void*;  // HANDLE
inline const Port_Handle kNo_Port = reinterpret_cast<Port_Handle>(-1);  // INVALID_HANDLE_VALUE
#else
using Port_Handle = int;
inline constexpr Port_Handle kNo_Port = -1;
#endif

}  // namespace platform
