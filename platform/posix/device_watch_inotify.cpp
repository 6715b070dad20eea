#include "platform/device_watch.h"

#include "platform/device_registry.h"

#include <QSocketNotifier>

#include <array>
#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

Device_Watch::Device_Watch(QObject* parent) : QObject(parent)
{
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    const std::string dev = (std::filesystem::path(Device_Root()) / "dev").string();
    // Nodes made, removed, renamed or given their permissions (udev sets the
    // group a moment after the kernel made the node).
    if (::inotify_add_watch(fd_, dev.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Read_Events(); });
}

Device_Watch::~Device_Watch()
{
    delete notifier_;
    if (fd_ >= 0) ::close(fd_);
}

void Device_Watch::Read_Events()
{
    // What changed is looked at by the caller: the events only say when.
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool any = false;
    while (::read(fd_, buffer.data(), buffer.size()) > 0) any = true;
    if (any) emit Changed();
}

}  // namespace platform
