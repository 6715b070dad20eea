#include "platform/port_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::string& Folder()
{
    // Shared by every user of the machine (world-writable, sticky); a second
    // updater run by another user must see the claim too.
    static std::string folder = ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
    return folder;
}

}  // namespace

void Port_Claim::Set_Folder(const std::string& folder)
{
    Folder() = folder;
}

bool Port_Claim::Take(const std::string& devicePath)
{
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return true;
    const unsigned long long device = st.st_rdev;
    if (fd_ >= 0 && device_ == device) return true;
    Release();
    const std::string file = Folder() + "/orvane-updater-" + std::to_string(major(st.st_rdev)) + "-" +
                             std::to_string(minor(st.st_rdev)) + ".lock";
    // Readable and writable for everyone, so that whoever comes next can lock it.
    const mode_t mask = ::umask(0);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    ::umask(mask);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return !held;
    }
    fd_ = fd;
    device_ = device;
    return true;
}

void Port_Claim::Release()
{
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    device_ = 0;
}

}  // namespace platform
