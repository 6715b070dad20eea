#include "platform/keep_awake.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

namespace platform {

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kManager_Path = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// A refused or unanswered request, in the run log's words.
QString Why_Not(const QDBusError& error)
{
    if (error.name() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("logind is not running");
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("logind is not running");
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("logind did not answer within %1 s").arg(Keep_Awake::kAnswer_Ms / 1000);
    case QDBusError::Disconnected:
        return QStringLiteral("the system bus went away");
    default:
        return QStringLiteral("logind refused: ") + error.message();
    }
}

}  // namespace

// One owner for the request and the lock: while logind has not answered,
// the call; once it has, the call (whose reply still holds the descriptor
// too) and the descriptor. Both go with the object, and the lock with them.
// A call still unanswered then is dropped by Qt's bus thread as its answer
// arrives (or at the time-out), and the descriptor in that answer with it;
// the event loop plays no part once the connection delivers (from its first
// turn after the bus's first use), so a window closed mid-call leaves
// nothing held.
struct Keep_Awake::Lock {
    std::unique_ptr<QDBusPendingCallWatcher> call;
    QDBusUnixFileDescriptor descriptor;
};

Keep_Awake::Keep_Awake(Told told)
    : lock_(std::make_unique<Lock>())
{
    if (!told) told = [](bool, const QString&) {};
    // The first use connects (the greeting is answered by the bus itself,
    // not by logind, and a missing bus fails at once); later uses share that
    // connection, or that failure.
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        const QString detail = bus.lastError().message();
        told(false, detail.isEmpty() ? QStringLiteral("no system bus") : QStringLiteral("no system bus: ") + detail);
        return;
    }
    QDBusMessage inhibit = QDBusMessage::createMethodCall(kLogind, kManager_Path, kManager, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep") << QString::fromLatin1(kWho) << QString::fromLatin1(kWhy)
            << QStringLiteral("block");
    lock_->call = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(inhibit, kAnswer_Ms));
    Lock* lock = lock_.get();
    QObject::connect(lock->call.get(), &QDBusPendingCallWatcher::finished, lock->call.get(),
                     [lock, told = std::move(told)](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
        if (reply.isError()) {
            told(false, Why_Not(reply.error()));
            return;
        }
        lock->descriptor = reply.value();
        if (!lock->descriptor.isValid()) {
            told(false, QStringLiteral("logind gave no lock"));
            return;
        }
        told(true, {});
    });
}

Keep_Awake::~Keep_Awake() = default;

}  // namespace platform
