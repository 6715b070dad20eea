// The claim on a COM port as a named mutex. What claims the port is the
// name's existence, not the mutex's ownership: a second CreateMutexW of the
// name, in this process or another, finds it (ERROR_ALREADY_EXISTS), and the
// name goes with the last handle, at the latest when the process ends.
//
// Whoever holds the name holds the port, whatever kind of object it is and
// whoever made it. On Linux a holder counts only if its user may open the
// device; on Windows every user may open a COM port unless an administrator
// has restricted it, and a COM port opens for one handle at a time, so a
// user who takes the name first could just as well keep the port open: the
// name gives nobody a hold they lack. What a run could not do is tell a
// holder who keeps the name without the port from an updater in the middle
// of its hand-over, which has closed the port and is about to open it again:
// neither has the port open, only opening it would show it, and opening it
// would raise DTR in that updater's hand-over and take the port its reopen
// needs. Nor could a run judge the holder as on Linux: a mutex shows its
// owner only to those its maker lets see it, and a port's security is read
// by opening the port, unless an administrator set it in the registry.
#include "platform/port_claim.h"

#include "platform/serial_port.h"
#include "platform/win32/wide_text_win32.h"

#include <windows.h>

namespace platform {
namespace {

enum class Made { Ours, Exists, No_Right, Failed };

Made Make(const std::wstring& name, HANDLE& mutex)
{
    mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
    const DWORD error = ::GetLastError();
    if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) return Made::Ours;
    if (mutex != nullptr) {
        ::CloseHandle(mutex);
        mutex = nullptr;
        return Made::Exists;
    }
    // An object of another kind (an event, a section) under the name: made
    // by another program, which holds the name as a mutex would.
    if (error == ERROR_INVALID_HANDLE) return Made::Exists;
    if (error != ERROR_ACCESS_DENIED) return Made::Failed;
    // Access denied is either a mutex of that name that another user made
    // (it exists: the port is claimed) or no right to make global names.
    const HANDLE theirs = ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    const DWORD openError = ::GetLastError();
    if (theirs != nullptr) {
        ::CloseHandle(theirs);
        return Made::Exists;
    }
    return openError == ERROR_FILE_NOT_FOUND ? Made::No_Right : Made::Exists;
}

}  // namespace

std::string Port_Claim::Name_Of(unsigned portNumber)
{
    return "orvane-updater-COM" + std::to_string(portNumber);
}

bool Port_Claim::Held() const
{
    return mutex_ != nullptr;
}

Claim_Result Port_Claim::Take(const std::string& devicePath)
{
    const unsigned n = PortNumberOf(devicePath);
    if (n == 0) return Claim_Result::Ours;
    return Take_Name(Name_Of(n));
}

Claim_Result Port_Claim::Take_Network(const std::string& address)
{
    // A backslash is the one character a kernel object's name cannot hold;
    // an address has none.
    return Take_Name("orvane-updater-net-" + address);
}

Claim_Result Port_Claim::Take_Name(const std::string& name)
{
    if (mutex_ != nullptr && name_ == name) return Claim_Result::Ours;
    Release();

    const std::wstring wide = win32::Wide(name);
    HANDLE mutex = nullptr;
    Made made = Make(L"Global\\" + wide, mutex);
    // Without the right to make global names the claim holds in this session.
    if (made == Made::No_Right) made = Make(L"Local\\" + wide, mutex);
    switch (made) {
    case Made::Ours: break;
    case Made::Exists: return Claim_Result::In_Use;
    case Made::No_Right:
    case Made::Failed: return Claim_Result::Cannot_Claim;
    }
    mutex_ = mutex;
    name_ = name;
    return Claim_Result::Ours;
}

void Port_Claim::Release()
{
    if (mutex_ == nullptr) return;
    // Owned by the thread that took the claim: released on it, as the claim
    // is (another thread's release would fail, and closing the handle frees
    // the name all the same).
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
    mutex_ = nullptr;
    name_.clear();
}

}  // namespace platform
