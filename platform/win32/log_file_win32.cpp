// A run's log file on Windows. Paths come as UTF-8 and go to the system as
// UTF-16, so a profile folder with any characters works. The run holds its
// file open for writing, sharing reading and the rename it makes itself once
// the port is known; the rotation deletes only a file that it can open with
// nobody writing it.
#include "platform/log_file.h"

#include "platform/win32/wide_text_win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

New_File Create_New_File(const std::string& path)
{
    New_File made;
    const std::wstring name = win32::Wide(path);
    const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        made.taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        made.error = win32::Error_Text(error);
        return made;
    }
    // The C runtime's descriptor owns the handle from here, and the stream
    // the descriptor. Binary: lines end as the log writes them.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        made.error = "The log file has no descriptor";
        ::CloseHandle(file);
        ::DeleteFileW(name.c_str());
        return made;
    }
    made.file = ::_fdopen(fd, "wb");
    if (made.file == nullptr) {
        made.error = "The log file has no stream";
        ::_close(fd);
        ::DeleteFileW(name.c_str());
    }
    return made;
}

bool Rename_No_Replace(const std::string& from, const std::string& to, bool& taken)
{
    taken = false;
    if (::MoveFileExW(win32::Wide(from).c_str(), win32::Wide(to).c_str(), 0)) return true;
    const DWORD error = ::GetLastError();
    taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    return false;
}

void Remove_Unless_Held(const std::string& path)
{
    // Refused with a sharing violation while a run holds the file open for
    // writing (this open shares no writing): it stays for a later rotation.
    // Otherwise the file goes as this handle closes.
    const HANDLE file = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

}  // namespace platform
