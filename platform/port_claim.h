#pragma once
// A claim on a serial device that outlives our own close and reopen of it.
//
// The port's own lock goes with its descriptor, and the bootloader hand-over
// closes the port and opens it again a moment later: in between, a second
// updater scanning for a free unit could open the device and talk to a unit
// that is on its way into the bootloader. The claim is a name of its own,
// made from the device number, that the updater takes with the port and keeps
// until it moves to another device or ends. On Linux the name is an abstract
// Unix socket address: the same for every user, with no file anyone could
// plant, lock or remove, and the kernel frees it when the process ends.
//
// Any user may bind any abstract name, so a name alone would let a user who
// cannot open a device keep everybody else off it. A holder therefore counts
// only when its user may open the device for reading and writing, judged as
// the kernel judges an open: by the device's owner, group, mode and access
// ACL (the desk user's access comes from an ACL entry), root opening anything.
// The holder's user is the owner of its socket, which the kernel reports for
// every bound socket, listening or not; its groups are the user's groups in
// the system's user database. When the plain name ("orvane-updater/188:0")
// is held by someone who may not open the device, a run claims the device
// under a name of its own below it ("orvane-updater/188:0/<random>"), which
// nobody can take first. Whichever name a run takes, it then looks at every
// name of the device and gives its own up if anyone else who may open the
// device holds one: of two runs that both took a name, the later one to look
// always sees the other, so two updaters never share a device.
//
// On Windows the claim is a named mutex per COM port,
// "Global\orvane-updater-COM<n>", the same for every session and user (or
// "Local\..." for this session only where the user may not make global
// names). The system frees it when the process ends. A mutex belongs to the
// thread that made it: the claim is taken and released on the main thread
// only, as the serial component does. Whoever holds the name holds the port:
// see port_claim_win32.cpp for why.
//
// A port on the far side of a network is claimed by the same means under
// the name "orvane-updater/net/<address>:<port>" ("orvane-updater-net-..."
// on Windows). Nothing on this computer says who may use a server's port,
// so whoever holds that name holds it.

#include <string>

namespace platform {

enum class Claim_Result {
    Ours,          // ours now (also when we held it already)
    In_Use,        // another updater, of a user who may open the port, holds it
    Cannot_Claim,  // the claim could not be made at all: the port is not opened
};

class Port_Claim {
public:
    Port_Claim() = default;
    ~Port_Claim() { Release(); }
    Port_Claim(const Port_Claim&) = delete;
    Port_Claim& operator=(const Port_Claim&) = delete;

    // Claims the device at `devicePath` (links followed). A path that names
    // no device is Ours without a claim: its open fails on its own. On
    // Windows the path is a COM name ("\\.\COM3"); any other is Ours
    // without a claim.
    Claim_Result Take(const std::string& devicePath);
    // Claims a server's port by the address connected to ("127.0.0.1:7000",
    // "[::1]:7000"): two runs on one computer never share it.
    Claim_Result Take_Network(const std::string& address);
    void Release();
    bool Held() const;

#ifdef _WIN32
    // The claim's name for COM port n ("orvane-updater-COM3"), below the
    // Global\ or Local\ namespace.
    static std::string Name_Of(unsigned portNumber);

private:
    Claim_Result Take_Name(const std::string& name);
    void* mutex_ = nullptr;  // HANDLE of the named mutex
    std::string name_;       // its name below the namespace
#else
    // The claim's name for a device number ("orvane-updater/188:0"); the
    // names a run takes when it is held by someone else are below it.
    static std::string Name_Of(unsigned major, unsigned minor);

private:
    Claim_Result Take_Name(const std::string& name);
    int fd_ = -1;          // the socket bound to the claim's name or to one of ours below it
    std::string family_;   // the claim's name
#endif
};

}  // namespace platform
