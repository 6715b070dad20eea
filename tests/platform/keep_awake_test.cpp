// Keeping the computer awake through logind, against a fake logind (Debian's
// python3-dbusmock, whose logind template lists an inhibitor until every copy
// of its descriptor is closed) on a bus each case starts and stops itself:
// the sleep lock is held while a Keep_Awake lives and let go when it goes,
// also when it goes before logind has answered; without a bus, without
// logind, with a logind that never starts or one that refuses, the
// constructor returns without waiting for an answer and the caller is told
// why.
#include "platform/keep_awake.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using platform::Keep_Awake;

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kManager_Path = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kChecker = QStringLiteral("keep-awake-checker");

// Bounds that only prove a wait ends: the bus and the fake logind coming up
// under a loaded machine, a dropped lock reaching logind.
constexpr int kStart_Bound_Ms = 15000;
constexpr int kRelease_Bound_Ms = 5000;
// The answer to a request logind never answers comes from the updater's own
// time-out, well before D-Bus's 25 s.
constexpr int kAnswer_Bound_Ms = Keep_Awake::kAnswer_Ms + 5000;
// The constructor waits for nothing: "about a second" at most.
constexpr qint64 kConstructor_Bound_Ms = 1000;

struct Inhibitor {
    QString what, who, why, mode;
    bool operator==(const Inhibitor&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Inhibitor& i)
{
    return out << '(' << i.what.toStdString() << ", " << i.who.toStdString() << ", " << i.why.toStdString() << ", "
               << i.mode.toStdString() << ')';
}

// What a Keep_Awake told its owner.
struct Told_Record {
    int times = 0;
    bool held = false;
    QString why;
    Keep_Awake::Told Sink()
    {
        return [this](bool h, const QString& w) {
            ++times;
            held = h;
            why = w;
        };
    }
};

// Qt connects to the system bus once per process and keeps that connection,
// so a case that points it at a bus of its own runs in a process of its own
// (ctest runs every case so).
bool Point_System_Bus_At(const QString& address)
{
    static QString chosen;
    if (!chosen.isNull() && chosen != address) return false;
    chosen = address;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    return true;
}

// A dbus-daemon of the test's own, in a process group of its own so that a
// service it starts goes with it, and on it, when asked for, the fake logind.
class Private_Bus {
public:
    enum class Logind {
        None,          // nothing owns logind's name, nor can start it
        Fake,          // dbusmock's logind template
        Refusing,      // ... whose Inhibit is refused, as polkit refuses it to a session not in front
        Never_Starts,  // a service file that starts a program that never takes the name
    };

    explicit Private_Bus(Logind logind)
    {
        const QString services = dir_.filePath(QStringLiteral("services"));
        QDir().mkpath(services);
        if (logind == Logind::Never_Starts) {
            Write(services + QStringLiteral("/org.freedesktop.login1.service"),
                  "[D-BUS Service]\nName=org.freedesktop.login1\nExec=/bin/sleep 600\n");
        }
        const QString config = dir_.filePath(QStringLiteral("bus.conf"));
        Write(config, QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig>\n"
                                     "  <type>session</type>\n"
                                     "  <listen>unix:dir=%1</listen>\n"
                                     "  <auth>EXTERNAL</auth>\n"
                                     "  <servicedir>%2</servicedir>\n"
                                     "  <policy context=\"default\">\n"
                                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                     "    <allow eavesdrop=\"true\"/>\n"
                                     "    <allow own=\"*\"/>\n"
                                     "  </policy>\n"
                                     "</busconfig>\n")
                          .arg(dir_.path(), services)
                          .toUtf8());
        daemon_.setChildProcessModifier([] {
            ::setpgid(0, 0);
            Die_With_The_Test();
        });
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                       QStringLiteral("--config-file=") + config});
        if (!daemon_.waitForStarted(kStart_Bound_Ms)) {
            ADD_FAILURE() << "dbus-daemon does not start: " << daemon_.errorString().toStdString();
            return;
        }
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(kStart_Bound_Ms)) {
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        if (address_.isEmpty()) {
            ADD_FAILURE() << "dbus-daemon gave no address";
            return;
        }
        checker_.emplace(QDBusConnection::connectToBus(address_, kChecker));
        if (!checker_->isConnected()) {
            ADD_FAILURE() << "cannot reach the bus: " << checker_->lastError().message().toStdString();
            return;
        }
        if (logind == Logind::Fake || logind == Logind::Refusing) Start_Fake_Logind(logind == Logind::Refusing);
    }

    ~Private_Bus()
    {
        checker_.reset();
        QDBusConnection::disconnectFromBus(kChecker);
        if (mock_.state() != QProcess::NotRunning) {
            mock_.terminate();
            mock_.waitForFinished(kStart_Bound_Ms);
        }
        if (daemon_.state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(daemon_.processId()), SIGTERM);
            daemon_.waitForFinished(kStart_Bound_Ms);
        }
    }
    Private_Bus(const Private_Bus&) = delete;
    Private_Bus& operator=(const Private_Bus&) = delete;

    QString Address() const { return address_; }

    // What logind lists now.
    std::vector<Inhibitor> Inhibitors()
    {
        std::vector<Inhibitor> listed;
        const QDBusMessage reply = checker_->call(
            QDBusMessage::createMethodCall(kLogind, kManager_Path, kManager, QStringLiteral("ListInhibitors")),
            QDBus::Block, kRelease_Bound_Ms);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << "ListInhibitors: " << reply.errorMessage().toStdString();
            return listed;
        }
        const QDBusArgument all = reply.arguments().constFirst().value<QDBusArgument>();
        all.beginArray();
        while (!all.atEnd()) {
            Inhibitor i;
            uint uid = 0, pid = 0;
            all.beginStructure();
            all >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
            all.endStructure();
            listed.push_back(i);
        }
        all.endArray();
        return listed;
    }

    // How often logind was asked for a lock (the fake logind's call log).
    int Inhibit_Calls() const
    {
        QFile log(dir_.filePath(QStringLiteral("logind.log")));
        if (!log.open(QIODevice::ReadOnly)) return 0;
        return static_cast<int>(log.readAll().count(" Inhibit \""));
    }

private:
    // A test killed at its time-out leaves no bus or logind behind.
    static void Die_With_The_Test() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }

    static void Write(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            ADD_FAILURE() << "cannot write " << path.toStdString();
    }

    void Start_Fake_Logind(bool refusing)
    {
        // Debian's python3-dbusmock lives in the system's Python, whatever
        // python3 comes first on the PATH.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        mock_.setProcessEnvironment(env);
        mock_.setChildProcessModifier(&Die_With_The_Test);
        mock_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock_.setStandardOutputFile(dir_.filePath(QStringLiteral("logind.log")));
        mock_.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"), QStringLiteral("logind")});
        if (!mock_.waitForStarted(kStart_Bound_Ms)) {
            ADD_FAILURE() << "the fake logind does not start: " << mock_.errorString().toStdString();
            return;
        }
        if (!QTest::qWaitFor([this] { return checker_->interface()->isServiceRegistered(kLogind).value(); },
                             kStart_Bound_Ms)) {
            ADD_FAILURE() << "the fake logind never took its name";
            return;
        }
        if (!refusing) return;
        const QDBusMessage reply = checker_->call(
            QDBusMessage::createMethodCall(kLogind, kManager_Path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                           QStringLiteral("AddMethod"))
                << kManager << QStringLiteral("Inhibit") << QStringLiteral("ssss") << QStringLiteral("h")
                << QStringLiteral("raise dbus.exceptions.DBusException('Permission denied', "
                                  "name='org.freedesktop.DBus.Error.AccessDenied')"),
            QDBus::Block, kStart_Bound_Ms);
        if (reply.type() != QDBusMessage::ReplyMessage)
            ADD_FAILURE() << "cannot make the fake logind refuse: " << reply.errorMessage().toStdString();
    }

    QTemporaryDir dir_;
    QProcess daemon_;
    QProcess mock_;
    QString address_;
    std::optional<QDBusConnection> checker_;
};

const Inhibitor kOurs{QStringLiteral("sleep"), QString::fromLatin1(Keep_Awake::kWho),
                      QString::fromLatin1(Keep_Awake::kWhy), QStringLiteral("block")};

const char* const kOne_Bus_Per_Process =
    "this process already uses another system bus: run one case per process, as ctest does";

// Two upgrades one after the other in the same window: each holds the lock
// from logind's answer until its Keep_Awake goes, and logind lists it with
// the updater's name and reason meanwhile.
TEST(Keep_Awake_Logind, HoldsSleepOffWhileItLivesAndLetsGoWhenItGoes)
{
    Private_Bus bus(Private_Bus::Logind::Fake);
    ASSERT_FALSE(testing::Test::HasFailure());
    if (!Point_System_Bus_At(bus.Address())) GTEST_SKIP() << kOne_Bus_Per_Process;
    for (int upgrade = 1; upgrade <= 2; ++upgrade) {
        SCOPED_TRACE(upgrade);
        Told_Record told;
        std::optional<Keep_Awake> awake(std::in_place, told.Sink());
        ASSERT_TRUE(QTest::qWaitFor([&] { return told.times > 0; }, kStart_Bound_Ms));
        EXPECT_TRUE(told.held) << told.why.toStdString();
        EXPECT_TRUE(told.why.isEmpty()) << told.why.toStdString();
        EXPECT_EQ(bus.Inhibitors(), std::vector<Inhibitor>{kOurs});
        awake.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return bus.Inhibitors().empty(); }, kRelease_Bound_Ms))
            << "the lock is still held after its Keep_Awake has gone";
        EXPECT_EQ(told.times, 1);
    }
    EXPECT_EQ(bus.Inhibit_Calls(), 2);
}

// The window closes (or the upgrade ends) before logind has answered: the
// lock logind hands out afterwards is let go at once, and nobody is told.
TEST(Keep_Awake_Logind, ALockThatComesAfterItsKeepAwakeHasGoneIsLetGo)
{
    Private_Bus bus(Private_Bus::Logind::Fake);
    ASSERT_FALSE(testing::Test::HasFailure());
    if (!Point_System_Bus_At(bus.Address())) GTEST_SKIP() << kOne_Bus_Per_Process;
    Told_Record told;
    {
        // No event is handled between the request and the end.
        Keep_Awake awake(told.Sink());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return bus.Inhibit_Calls() == 1 && bus.Inhibitors().empty(); },
                                kStart_Bound_Ms))
        << "logind was asked " << bus.Inhibit_Calls() << " time(s); the lock is listed "
        << bus.Inhibitors().size() << " time(s)";
    // The answer's own event, if any, has been posted by now.
    QCoreApplication::processEvents();
    EXPECT_EQ(told.times, 0);
}

// Where sleep cannot be held off, the upgrade goes on and the log says why:
// the constructor never waits for logind (its answer, or the lack of one,
// comes from the event loop later), and the answer comes within the
// updater's own time-out.
struct Cannot_Hold_Case {
    const char* name;
    std::optional<Private_Bus::Logind> logind;  // none: no bus at all
    const char* why;                            // the start of what the log says
    bool toldInConstructor;                     // nothing to wait for
};

void PrintTo(const Cannot_Hold_Case& c, std::ostream* out)
{
    *out << c.name;
}

class Keep_Awake_Cannot_Hold : public testing::TestWithParam<Cannot_Hold_Case> {};

TEST_P(Keep_Awake_Cannot_Hold, TheUpgradeGoesOnAndIsToldWhy)
{
    const Cannot_Hold_Case& c = GetParam();
    std::optional<Private_Bus> bus;
    QTemporaryDir nowhere;
    QString address = QStringLiteral("unix:path=") + nowhere.filePath(QStringLiteral("no-bus"));
    if (c.logind) {
        bus.emplace(*c.logind);
        ASSERT_FALSE(testing::Test::HasFailure());
        address = bus->Address();
    }
    if (!Point_System_Bus_At(address)) GTEST_SKIP() << kOne_Bus_Per_Process;

    Told_Record told;
    QElapsedTimer constructing;
    constructing.start();
    const Keep_Awake awake(told.Sink());
    EXPECT_LT(constructing.elapsed(), kConstructor_Bound_Ms);
    EXPECT_EQ(told.times, c.toldInConstructor ? 1 : 0);

    ASSERT_TRUE(QTest::qWaitFor([&] { return told.times > 0; }, kAnswer_Bound_Ms));
    EXPECT_EQ(told.times, 1);
    EXPECT_FALSE(told.held);
    EXPECT_TRUE(told.why.startsWith(QString::fromLatin1(c.why))) << told.why.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Keep_Awake, Keep_Awake_Cannot_Hold,
    testing::Values(Cannot_Hold_Case{"NoBus", std::nullopt, "no system bus: ", true},
                    Cannot_Hold_Case{"BusWithoutLogind", Private_Bus::Logind::None, "logind is not running", false},
                    Cannot_Hold_Case{"LogindThatNeverStarts", Private_Bus::Logind::Never_Starts,
                                     "logind did not answer within 3 s", false},
                    Cannot_Hold_Case{"LogindThatRefuses", Private_Bus::Logind::Refusing,
                                     "logind refused: Permission denied", false}),
    [](const testing::TestParamInfo<Cannot_Hold_Case>& p) { return std::string(p.param.name); });

}  // namespace
