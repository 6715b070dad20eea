#pragma once
// Ctrl-C and SIGTERM as events of the main thread's event loop. The signal
// handler only writes the signal number into a pipe; everything the updater
// does about it runs later, on the main thread, between two steps or inside
// a wait, like any click. Nothing is decided inside the handler.

#include <QObject>

class QSocketNotifier;

class TSignal_Notifier : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for SIGINT and SIGTERM; the previous ones come
    // back when the notifier goes. One notifier at a time.
    explicit TSignal_Notifier(QObject* parent = nullptr);
    ~TSignal_Notifier() override;
    TSignal_Notifier(const TSignal_Notifier&) = delete;
    TSignal_Notifier& operator=(const TSignal_Notifier&) = delete;

signals:
    void Signalled(int signal);

private:
    void Read_Pipe();
    QSocketNotifier* notifier_ = nullptr;
};
