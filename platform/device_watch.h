#pragma once
// Tells when device nodes come and go, so that an adapter plugged in is seen
// at once rather than at the next look. Linux: inotify on <device root>/dev
// (the kernel's devtmpfs makes the node itself, udev or not, so this also
// works in a container and on a test's tree). Windows: nothing is watched;
// the caller's own periodic look finds the adapters. Events can be missed
// (a full queue, a folder made after the watch): callers look again on a
// timer whatever this says.

#include <QObject>

class QSocketNotifier;

namespace platform {

class Device_Watch : public QObject {
    Q_OBJECT
public:
    explicit Device_Watch(QObject* parent = nullptr);
    ~Device_Watch() override;
    // Whether anything is watched.
    bool Watching() const { return fd_ >= 0; }

signals:
    // Something below the device folder changed.
    void Changed();

private:
    void Read_Events();
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace platform
