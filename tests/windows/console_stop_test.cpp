// Stopping runs on Windows: the console's Ctrl-C and Ctrl-Break, a closed
// console, and the interrupt line a station reaches its runs through whatever
// console each has. The runs here are this program again in the role of a
// process that only listens (its TSignal_Notifier and nothing else), and, for
// a closed console, a whole unattended run in this process.
//
// Under Wine a console cannot be closed, and Wine 8 sends no Ctrl-Break to a
// process group (GenerateConsoleCtrlEvent fails): a close is delivered through
// TSignal_Notifier::Deliver_Console_Event, which calls the handler as Windows
// would, and the Ctrl-Break to a group is a named skip there.
#include "app/cli/command_line.h"
#include "app/program_entry.h"
#include "platform/process.h"
#include "platform/signal_notifier.h"
#include "tests/support/child_role.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// The listening process: "ready" once its notifier is up, a line for each
// interrupt, and its end after `count` of them (0 if they come), or 1 after
// 20 s without them.
int Listen(const QStringList& arguments)
{
    const int count = arguments.value(0).toInt();
    TSignal_Notifier notifier;
    int heard = 0;
    QObject::connect(&notifier, &TSignal_Notifier::Interrupted, [&heard, count] {
        std::printf("interrupted\n");
        std::fflush(stdout);
        if (++heard == count) QCoreApplication::exit(0);
    });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
const bool kListener = testsupport::Register_Child_Role("listener", &Listen);

bool Under_Wine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The console a person's Ctrl-C comes from. A test program under ctest may
// have none that takes events: it gets one of its own (no window shows).
void Have_Console()
{
    static const bool once = [] {
        if (::GetConsoleWindow() == nullptr) {
            ::FreeConsole();
            ::AllocConsole();
        }
        return true;
    }();
    (void)once;
}

// The harness shares its console with the listener and ignores Ctrl-C
// itself, as a person's shell does (a handler, which, unlike ignoring
// Ctrl-C outright, the listener does not inherit). It stays for the rest of
// the program: an event may still be on its way.
BOOL WINAPI Ignore_Ctrl_C(DWORD type)
{
    return type == CTRL_C_EVENT ? TRUE : FALSE;
}

struct Listener {
    QProcess process;
    explicit Listener(int count, DWORD flags, bool ownGroup)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(testsupport::kChild_Role_Variable), QStringLiteral("listener"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        // Qt gives a child of a program without a console window (any
        // program under Wine) a console of its own: each child here starts
        // as from a program whose console has a window, so that only what
        // Start_In_Own_Group asks keeps a station's run apart.
        QProcess::CreateProcessArgumentModifier own;
        if (ownGroup) {
            platform::Start_In_Own_Group(process);
            own = process.createProcessArgumentsModifier();
        }
        process.setCreateProcessArgumentsModifier([flags, own](QProcess::CreateProcessArguments* args) {
            args->flags = (args->flags & ~static_cast<DWORD>(CREATE_NO_WINDOW)) | flags;
            if (own) own(args);
        });
        process.start(QCoreApplication::applicationFilePath(), {QString::number(count)});
    }
    ~Listener()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool Ready() { return process.waitForReadyRead(20000) && process.readLine().trimmed() == "ready"; }
    // Its exit code once it has ended, with the lines it printed.
    int End(QByteArray* out)
    {
        if (!process.waitForFinished(25000)) return -1;
        *out += process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

// A station's run, with a console of its own that has no window (as every
// run of a station, and the only kind a station window can start), hears
// each interrupt the station sends through its line: one sent before the
// run listens waits for it, and two are two.
TEST(Console_Stop, AWindowlessRunHearsEachInterruptOfItsLine)
{
    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "sent before the run listens" : "sent once it listens");
        Listener run(2, 0, true);
        ASSERT_TRUE(run.process.waitForStarted(20000));
        platform::Interrupt_Line line(run.process.processId());
        if (early) {
            EXPECT_TRUE(line.Send());
        }
        ASSERT_TRUE(run.Ready());
        if (!early) {
            EXPECT_TRUE(line.Send());
        }
        QTest::qWait(200);
        EXPECT_TRUE(line.Send());
        QByteArray out;
        EXPECT_EQ(run.End(&out), 0) << out.constData();
        EXPECT_EQ(out.count("interrupted"), 2) << out.constData();
    }
}

// Ctrl-C cannot be aimed at one process group: it goes to the whole console
// (group 0), and the harness that shares it ignores it itself. A run that
// shares the console hears it; a station's run, on a console of its own,
// hears neither that nor anything else that goes to every process of the
// station's console (its closing included): only its line reaches it.
TEST(Console_Stop, CtrlCToTheConsoleReachesARunSharingItAndNoStationsRun)
{
    Have_Console();
    ::SetConsoleCtrlHandler(Ignore_Ctrl_C, TRUE);
    for (const bool stations : {false, true}) {
        SCOPED_TRACE(stations ? "a station's run" : "a run sharing the console");
        Listener run(1, 0, stations);
        ASSERT_TRUE(run.Ready());
        ASSERT_NE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0), 0) << ::GetLastError();
        if (stations) {
            // Had it heard the Ctrl-C, it would have ended by now.
            EXPECT_FALSE(run.process.waitForFinished(2000));
            platform::Interrupt_Line(run.process.processId()).Send();
        }
        QByteArray out;
        EXPECT_EQ(run.End(&out), 0) << out.constData();
        EXPECT_EQ(out.count("interrupted"), 1) << out.constData();
    }
}

// Ctrl-Break aimed at the run's own process group.
TEST(Console_Stop, CtrlBreakToTheRunsGroupReachesIt)
{
    Have_Console();
    Listener run(1, CREATE_NEW_PROCESS_GROUP, false);
    ASSERT_TRUE(run.Ready());
    const qint64 pid = run.process.processId();
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid)) && Under_Wine())
        GTEST_SKIP() << "Wine 8 sends no Ctrl-Break to a process group";
    QByteArray out;
    EXPECT_EQ(run.End(&out), 0) << out.constData();
    EXPECT_EQ(out.count("interrupted"), 1) << out.constData();
}

// The handler as Windows calls it: Ctrl-C and Ctrl-Break are interrupts; a
// closing console, session or system is a close, and the handler holds its
// caller until the main thread has acknowledged it (never longer than the
// 4 s Windows allows before it ends the process anyway).
TEST(Console_Stop, TheHandlerTellsEachEventAndHoldsACloseUntilAcknowledged)
{
    const struct {
        const char* what;
        DWORD type;
        bool handled;
        int interrupts;
        int closes;
    } cases[] = {
        {"Ctrl-C", CTRL_C_EVENT, true, 1, 0},
        {"Ctrl-Break", CTRL_BREAK_EVENT, true, 1, 0},
        {"the console closed", CTRL_CLOSE_EVENT, true, 0, 1},
        {"the user logs off", CTRL_LOGOFF_EVENT, true, 0, 1},
        {"the system shuts down", CTRL_SHUTDOWN_EVENT, true, 0, 1},
        {"an event of no meaning here", 3, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSignal_Notifier notifier;
        int interrupts = 0;
        int closes = 0;
        QObject::connect(&notifier, &TSignal_Notifier::Interrupted, [&interrupts] { ++interrupts; });
        QObject::connect(&notifier, &TSignal_Notifier::Console_Closed, [&closes, &notifier] {
            ++closes;
            notifier.Acknowledge_Close();
        });
        std::atomic<bool> returned{false};
        bool handled = false;
        QElapsedTimer held;
        held.start();
        std::thread windows([&] {
            handled = TSignal_Notifier::Deliver_Console_Event(c.type);
            returned = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 10000));
        windows.join();
        QCoreApplication::processEvents();
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(interrupts, c.interrupts);
        EXPECT_EQ(closes, c.closes);
        // Acknowledged, not held to the end of the 4 s.
        if (c.closes > 0) {
            EXPECT_LT(held.elapsed(), 3500);
        }
    }
}

// A single run whose console is closed while it scans: the run log and the
// output say what it was doing, and it stops as at a second Ctrl-C (7).
TEST(Console_Stop, ASingleRunsClosedConsoleIsLoggedWithWhatItWasDoing)
{
    const QString port = qEnvironmentVariable("ORVANE_TEST_COM_A");
    if (port.isEmpty()) GTEST_SKIP() << "ORVANE_TEST_COM_A names no port";
    const cli::Entry_Plan plan = cli::Prepare_Entry({QStringLiteral("orvane-updater"), QStringLiteral("--cli"),
                                                     QStringLiteral("--json"), QStringLiteral("--port"), port},
                                                    cli::Streams{});
    ASSERT_FALSE(plan.exitCode);
    std::vector<QJsonObject> events;
    std::thread windows;
    cli::Entry_Hooks hooks;
    hooks.event = [&](const QJsonObject& e) {
        events.push_back(e);
        // Nothing answers on the port: the scan waits for its reply.
        if (e.value(QStringLiteral("event")).toString() == QStringLiteral("scan") && !windows.joinable())
            windows = std::thread([] { TSignal_Notifier::Deliver_Console_Event(CTRL_CLOSE_EVENT); });
    };
    const int code = cli::Run_Entry(plan, cli::Streams{}, hooks);
    if (windows.joinable()) windows.join();
    EXPECT_EQ(code, cli::kExit_Stopped);
    const auto said = std::find_if(events.begin(), events.end(), [](const QJsonObject& e) {
        return e.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("The console was closed before the upgrade"));
    });
    EXPECT_NE(said, events.end());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value(QStringLiteral("outcome")).toString(), QStringLiteral("stopped"));
    QFile log(events.back().value(QStringLiteral("log")).toString());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    EXPECT_TRUE(log.readAll().contains("The console was closed before the upgrade"));
}

}  // namespace
