#pragma once
// A claim on a serial device that outlives our own close and reopen of it.
//
// The port's own lock goes with its descriptor, and the bootloader hand-over
// closes the port and opens it again a moment later: in between, a second
// updater scanning for a free unit could open the device and talk to a unit
// that is on its way into the bootloader. The claim is a lock on a file of
// its own, named after the device number, that the updater takes with the
// port and keeps until it moves to another device or ends.

#include <string>

namespace platform {

class Port_Claim {
public:
    Port_Claim() = default;
    ~Port_Claim() { Release(); }
    Port_Claim(const Port_Claim&) = delete;
    Port_Claim& operator=(const Port_Claim&) = delete;

    // Claims the device at `devicePath` (links followed). True when it is
    // ours now (also when we held it already); false when another program
    // holds it. A device whose number cannot be read (no such device) or
    // whose lock file cannot be made is not guarded: true, and the port's
    // own open decides.
    bool Take(const std::string& devicePath);
    void Release();
    bool Held() const { return fd_ >= 0; }

    // The folder of the claim files (tests point it at a folder of their own).
    static void Set_Folder(const std::string& folder);

private:
    int fd_ = -1;
    unsigned long long device_ = 0;
};

}  // namespace platform
