#pragma once
// Tells when device nodes come and go, so that an adapter plugged in is seen
// at once rather than at the next look. Linux: inotify on <device root>/dev
// (the kernel's devtmpfs makes the node itself, udev or not, so this also
// works in a container and on a test's tree). Windows: the device-interface
// notifications of COM ports (a port's arrival and removal), received by a
// message-only window of the main thread, of the class "OrvaneDeviceWatch"
// (by which tests find it). Events can be missed (a full queue, a folder
// made after the watch, a driver that registers no COM port interface):
// callers look again on a timer whatever this says.

#include <QObject>

class QSocketNotifier;

namespace platform {

class Device_Watch : public QObject {
    Q_OBJECT
public:
    explicit Device_Watch(QObject* parent = nullptr);
    ~Device_Watch() override;
    // Whether anything is watched.
#ifdef _WIN32
    bool Watching() const { return notification_ != nullptr; }
#else
    bool Watching() const { return fd_ >= 0; }
#endif

signals:
    // Something below the device folder changed.
    void Changed();

private:
    void Read_Events();
#ifdef _WIN32
    void* window_ = nullptr;        // HWND, the message-only window
    void* notification_ = nullptr;  // HDEVNOTIFY, its registration
#else
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
#endif
};

}  // namespace platform
