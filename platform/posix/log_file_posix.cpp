#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

New_File Create_New_File(const std::string& path)
{
    New_File made;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        made.taken = errno == EEXIST;
        made.error = std::strerror(errno);
        return made;
    }
    // Held until the file is closed: another run's rotation leaves it alone.
    ::flock(fd, LOCK_EX | LOCK_NB);
    made.file = ::fdopen(fd, "w");
    if (made.file == nullptr) {
        made.error = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
    }
    return made;
}

bool Rename_No_Replace(const std::string& from, const std::string& to, bool& taken)
{
    taken = false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // A file system that cannot rename that way: a second link and the old
    // name's removal do the same.
    if (errno == EINVAL || errno == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
    }
    taken = errno == EEXIST;
    return false;
}

void Remove_Unless_Held(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
}

}  // namespace platform
