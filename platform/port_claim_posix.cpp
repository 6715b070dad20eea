/*
 * Claims a serial device or a network address for this process by binding a stream socket in
 * Linux's abstract Unix namespace under a name built from it. A second bind of a name already
 * bound fails with EADDRINUSE, which is reported as In_Use. The claim is fd_ with its name name_,
 * and it lasts until Release closes the socket and the name goes with it.
 */
#include "platform/port_claim.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

std::string Port_Claim::Name_Of(unsigned major, unsigned minor)
{
    // For a device numbered 188:0 this gives "orvane-updater/188:0", so every path to the same
    // device node meets at one name.
    return "orvane-updater/" + std::to_string(major) + ":" + std::to_string(minor);
}

Claim_Result Port_Claim::Take(const std::string& devicePath)
{
    struct stat st {};
    // A path that cannot be stat'ed, or is no character device, yields Ours with nothing bound.
    if (::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return Claim_Result::Ours;
    return Take_Name(Name_Of(major(st.st_rdev), minor(st.st_rdev)));
}

Claim_Result Port_Claim::Take_Network(const std::string& address)
{
    return Take_Name("orvane-updater/net/" + address);
}

Claim_Result Port_Claim::Take_Name(const std::string& name)
{
    // Asking again for the held name keeps the socket, while any other name first drops the old
    // claim, so at most one name is held.
    if (fd_ >= 0 && name_ == name) return Claim_Result::Ours;
    Release();

    // The abstract namespace: sun_path begins with a zero byte, and the name
    // is the bytes after it, no terminator.
    sockaddr_un address{};
    // The leading zero byte counts against sun_path's size, and a name too long to fit is
    // Cannot_Claim.
    if (name.size() + 1 > sizeof address.sun_path) return Claim_Result::Cannot_Claim;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Claim_Result::Cannot_Claim;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // errno is saved before close, which may overwrite it.
        const int error = errno;
        ::close(fd);
        return error == EADDRINUSE ? Claim_Result::In_Use : Claim_Result::Cannot_Claim;
    }
    fd_ = fd;
    name_ = name;
    return Claim_Result::Ours;
}

bool Port_Claim::Held() const
{
    return fd_ >= 0;
}

void Port_Claim::Release()
{
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    name_.clear();
}

}  // namespace platform
