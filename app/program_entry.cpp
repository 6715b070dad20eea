#include "app/program_entry.h"

#include "app/window/main_window.h"
#include "app/records/forward.h"
#include "app/records/forwarder.h"
#include "app/records/journal.h"
#include "app/records/run_log.h"
#include "app/cli/unattended_run.h"
#include "app/station/station.h"
#include "app/station/station_window.h"
#include "platform/device_registry.h"
#include "app/util/gen_lib.h"
#include "platform/signal_notifier.h"
#include "comms/kbrn_comms.h"

#include <QApplication>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <cstring>
#include <memory>
#include <mutex>

namespace cli {
namespace {

// A --cli run forwards its row for this long after its result line; a row
// not sent by then waits for the next run, the station or a
// --journal --forward pass.
constexpr int kCli_Forward_Ms = 3000;

// The program a forwarding pass is: this one (on Windows the console
// program beside it, whose output can be read).
QString& Forward_Program_Set()
{
    static QString path;
    return path;
}

QString Forward_Program()
{
    if (!Forward_Program_Set().isEmpty()) return Forward_Program_Set();
#ifdef _WIN32
    return QCoreApplication::applicationDirPath() + QStringLiteral("/orvane-updater-cli.exe");
#else
    return QCoreApplication::applicationFilePath();
#endif
}

QStringList Forward_Arguments(const QString& conninfo)
{
    return {QStringLiteral("--journal"), QStringLiteral("--forward"), QStringLiteral("--json"),
            QStringLiteral("--journal-server"), conninfo};
}

// The options that reach the window once it exists.
void Apply(const Options& o, const std::optional<Port_Target>& target)
{
    Form3->KbrnComms1->pKeepLatencyTimer = o.keepLatencyTimer;
    Form3->KbrnComms1->pFastTurnaround = o.fast;
    Form3->Verify_After_Restart = o.verify;
    if (target) Form3->Scan_Only = TForm3::Scan_Target{target->Port, target->Name};
    if (o.all && !o.cli) {
        // The Start page's "ALL" mode, each time the page comes up (a scan
        // clears it).
        QObject::connect(Form3, &TForm3::Page_Shown, Form3, [](QWidget* page) {
            if (page == Form3->Start_Panel) Form3->Set_Update_All(true);
        });
    }
}

// Qt's own messages (a missing XDG_RUNTIME_DIR, a plugin's complaint) and
// the updater's diagnostics (a bootloader reply refused for its length) go
// to the run's log, not to a script's standard error; a debug build of the
// window also shows them on standard error. Qt takes one process-wide
// handler: the route is installed for as long as a run's log exists, and
// what comes before it (the application object's start) is kept for it.
class Qt_Message_Route {
public:
    // From here on, messages before any log are kept for the first one.
    static void Keep_Early()
    {
        const std::lock_guard lock(mutex_);
        qInstallMessageHandler(&Handle);
    }

    Qt_Message_Route(TRun_Log& log, bool alsoToStderr)
    {
        const std::lock_guard lock(mutex_);
        log_ = &log;
        toStderr_ = alsoToStderr;
        for (const QString& line : early_) log_->Line(line);
        early_.clear();
        previous_ = qInstallMessageHandler(&Handle);
    }
    ~Qt_Message_Route()
    {
        const std::lock_guard lock(mutex_);
        qInstallMessageHandler(previous_);
        log_ = nullptr;
    }
    Qt_Message_Route(const Qt_Message_Route&) = delete;
    Qt_Message_Route& operator=(const Qt_Message_Route&) = delete;

private:
    static void Handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        static const char* const kinds[] = {"debug", "warning", "critical", "fatal", "info"};
        const QString line =
            QStringLiteral("qt %1: %2").arg(QLatin1String(kinds[type >= 0 && type <= QtInfoMsg ? type : 0]), text);
        const std::lock_guard lock(mutex_);
        if (log_ != nullptr) log_->Line(line);
        else if (early_.size() < kEarly_Kept) early_ << line;
        if (toStderr_ || type == QtFatalMsg) std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    }

    static constexpr qsizetype kEarly_Kept = 100;
    static inline std::mutex mutex_;
    static inline TRun_Log* log_ = nullptr;
    static inline bool toStderr_ = false;
    static inline QStringList early_;
    QtMessageHandler previous_ = nullptr;
};

// The run's log: its header, then every event as the command line would
// print it (progress aside), the port naming the file once it is known.
// Every event gets the run's identifier and, once known, its port.
class Logged_Events {
public:
    Logged_Events(const Entry_Plan& plan, bool qtMessagesToStderr)
        : log_(), route_(log_, qtMessagesToStderr), run_(plan.run), journal_(plan.run, plan.options.unitLabel)
    {
        for (const QString& line : Version_Text().trimmed().split(QLatin1Char('\n'))) log_.Line(line);
        log_.Line(QStringLiteral("options: ") + plan.arguments.mid(1).join(QLatin1Char(' ')));
        log_.Line(QStringLiteral("run: ") + run_);
        Tidy_Journal();
        if (plan.target) {
            port_ = plan.target->Name;
            log_.Set_Port(port_);
        }
    }
    // The trace points into this log: it goes with it, on every path.
    ~Logged_Events()
    {
        if (traced_) traced_->OnTrace = nullptr;
        if (watched_) watched_->OnNote = nullptr;
        if (window_) window_->OnNote = nullptr;
    }
    Logged_Events(const Logged_Events&) = delete;
    Logged_Events& operator=(const Logged_Events&) = delete;

    // The window's own lines (whether sleep is held off while it upgrades)
    // and its network port's: where it connected, the server's settings,
    // the round trip, each Telnet command after that.
    void Watch(TForm3& window)
    {
        window_ = &window;
        window.OnNote = [this](const QString& line) { log_.Line(line); };
        watched_ = window.KbrnComms1;
        window.KbrnComms1->OnNote = [this](const std::string& line) { log_.Line(QString::fromStdString(line)); };
    }
    // Every byte of the line from now on (--trace).
    void Trace(comms::TKbrnComms& port)
    {
        traced_ = &port;
        port.OnTrace = [this](bool sent, const std::uint8_t* bytes, std::size_t n, std::chrono::steady_clock::time_point at) {
            log_.Trace(sent, std::span<const std::uint8_t>(bytes, n), at);
        };
    }
    // Logs the event, with the run and its port; a result gets the log's path.
    void Take(QJsonObject& e)
    {
        const QString kind = e.value(QStringLiteral("event")).toString();
        if (kind == QStringLiteral("adapter") && port_.isEmpty()) {
            port_ = e.value(QStringLiteral("port")).toString();
            log_.Set_Port(port_);
        }
        e.insert(QStringLiteral("run"), run_);
        if (!port_.isEmpty()) e.insert(QStringLiteral("port"), port_);
        if (kind == QStringLiteral("result")) {
            if (const QString path = log_.Path(); !path.isEmpty()) e.insert(QStringLiteral("log"), path);
        }
        if (kind == QStringLiteral("progress")) return;
        const bool found = journal_.Found_Unit();
        journal_.Take(e);
        // From the unit's adapter on, a killed run still leaves its trace in
        // the journal; its mark learns the versions before the upgrade
        // begins (nothing is written to the journal during it).
        if (journal_.Found_Unit() && (!found || kind == QStringLiteral("versions"))) {
            records::TJournal journal;
            if (!journal.Mark_In_Progress(journal_.Row(), QCoreApplication::applicationPid()))
                Journal_Trouble(journal.Error());
        }
        std::optional<bool> written;
        if (kind == QStringLiteral("result") && journal_.Found_Unit()) {
            records::TJournal journal;
            written = journal.Append(journal_.Row());
            if (!*written) Journal_Trouble(journal.Error());
            e.insert(QStringLiteral("journalled"), *written);
        }
        for (const QString& line : Event_Text(e).split(QLatin1Char('\n'))) log_.Line(line);
        // The log ends with the row: a row the journal could not take is
        // brought back from here by a later run on this computer.
        if (written)
            log_.Line((*written ? records::kLogged_Row : records::kLogged_Row_Waiting) + records::Journal_Json_Line(journal_.Row()));
    }
    // A line of the run's own about the run (not an event).
    void Note(const QString& text) { log_.Line(text); }

private:
    // Where no station runs (a laptop, runs started side by side), each run
    // finishes what earlier runs on this computer left: the marks of runs
    // that died become rows, and rows that could not be written are
    // brought back from their logs.
    void Tidy_Journal()
    {
        records::TJournal journal;
        if (!journal.Is_Open()) return;  // said when the run writes its own
        if (const auto closed = journal.Close_Interrupted(); closed && *closed > 0)
            log_.Line(QStringLiteral("journal: %1 run(s) that ended without their row journalled as interrupted").arg(*closed));
        if (const auto back = journal.Bring_Back_Logged_Rows(TRun_Log::Default_Folder()); back && *back > 0)
            log_.Line(QStringLiteral("journal: %1 row(s) brought back from run logs").arg(*back));
    }

    // The run goes on, and its exit code stays its own.
    void Journal_Trouble(const QString& why)
    {
        const QString text = QStringLiteral("cannot write the journal (%1)").arg(why);
        log_.Line(QStringLiteral("journal: ") + text);
        Put(stderr, QStringLiteral("orvane-updater: %1\n").arg(text));
    }

    TRun_Log log_;
    Qt_Message_Route route_;
    QString run_;
    records::TJournal_Entry journal_;
    QString port_;
    QPointer<comms::TKbrnComms> traced_;
    QPointer<comms::TKbrnComms> watched_;
    QPointer<TForm3> window_;
};

// The result of a run that ends before it has begun (the package cannot
// serve, the named port or adapter does not exist).
QJsonObject Early_Result(int code, const QString& outcome)
{
    return {{"event", "result"}, {"time", 0}, {"outcome", outcome}, {"exit_code", code}, {"duration", 0}};
}

QString Startup_Outcome(int code)
{
    return code == kExit_Package_No_Image ? QStringLiteral("package lacks an image")
                                          : QStringLiteral("package damaged");
}

int Run_Window(const Entry_Plan& plan, const Entry_Hooks& hooks)
{
    if (const int rc = Create_Forms(); rc != 0) {
        // The package cannot serve: the message has been shown once.
        Destroy_Forms();
        return rc;
    }
    Apply(plan.options, plan.target);
    if (hooks.formsReady) hooks.formsReady(*Form3);
    int rc = 0;
    {
        // The window's run is logged as the unattended one is; nothing here
        // presses a button.
#ifdef NDEBUG
        constexpr bool kQt_Messages_To_Stderr = false;
#else
        constexpr bool kQt_Messages_To_Stderr = true;
#endif
        Logged_Events log(plan, kQt_Messages_To_Stderr);
        log.Watch(*Form3);
        if (plan.options.trace) log.Trace(*Form3->KbrnComms1);
        TUnattended_Run observer(*Form3, TUnattended_Run::Settings{false, false, false, plan.options.verify},
                                 [&log, &hooks, &plan](const QJsonObject& e) {
            QJsonObject logged = e;
            log.Take(logged);
            if (hooks.event) hooks.event(logged);
            // The row goes to the plant's server from a process of its own:
            // the window never waits for the network.
            if (logged.value(QStringLiteral("event")).toString() == QStringLiteral("result") &&
                logged.contains(QStringLiteral("journalled")) && !plan.options.journalServer.isEmpty()) {
                if (!QProcess::startDetached(Forward_Program(), Forward_Arguments(plan.options.journalServer)))
                    log.Note(QStringLiteral("journal server: the forwarding pass could not be started"));
            }
        });
        observer.Start();
        Form3->show();
        rc = QApplication::exec();
        observer.Window_Closed(rc);
    }
    // The window and its serial component are destroyed only now, after the
    // event loop (and every wait nested in it) has returned.
    Destroy_Forms();
    return rc;
}

// After the result line: one pass, for at most a few seconds, in a process
// of its own that is ended when the time is up (its batch then goes again).
// The run's exit code stays its own.
void Forward_After_Run(const QString& conninfo, const QString& attemptId, Logged_Events& log, const Streams& io)
{
    const QString name = records::Server_Name(conninfo);
    QProcess pass;
    pass.setStandardErrorFile(QProcess::nullDevice());
    pass.start(Forward_Program(), Forward_Arguments(conninfo));
    if (!pass.waitForFinished(kCli_Forward_Ms)) {
        pass.kill();
        pass.waitForFinished(-1);
        // Ended late, the pass may still have had the server's commit and
        // marked the row: only the journal knows whether the row waits.
        records::TJournal journal;
        if (journal.Was_Forwarded(attemptId).value_or(false)) {
            log.Note(QStringLiteral("journal server: the row was sent to %1").arg(name));
            return;
        }
        const QString text = QStringLiteral("the journal server %1 did not take the row within %2 s; it waits in the "
                                            "journal for the next run or --journal --forward")
                                 .arg(name)
                                 .arg(kCli_Forward_Ms / 1000);
        log.Note(QStringLiteral("journal server: ") + text);
        Put(io.err, QStringLiteral("orvane-updater: %1\n").arg(text));
        return;
    }
    QJsonObject line;
    for (const QByteArray& l : pass.readAllStandardOutput().split('\n')) {
        if (const QJsonDocument doc = QJsonDocument::fromJson(l); doc.isObject()) line = doc.object();
    }
    const QString message = line.value(QStringLiteral("message")).toString();
    if (pass.exitStatus() == QProcess::NormalExit && pass.exitCode() == records::kForward_All_Sent) {
        log.Note(QStringLiteral("journal server: %1 row(s) sent to %2").arg(line.value(QStringLiteral("sent")).toInt()).arg(name));
        return;
    }
    const QString text = message.isEmpty() ? QStringLiteral("the row was not sent to the journal server %1").arg(name)
                                           : message + QStringLiteral("; the row waits in the journal");
    log.Note(QStringLiteral("journal server: ") + text);
    Put(io.err, QStringLiteral("orvane-updater: %1\n").arg(text));
}

int Run_Unattended(const Entry_Plan& plan, const Streams& io, const Entry_Hooks& hooks)
{
    const Options& o = plan.options;
    std::unique_ptr<TUnattended_Run> run;
    Logged_Events log(plan, false);
    bool outputLost = false;
    auto print = [&o, &io, &hooks, &log, &outputLost](const QJsonObject& e) {
        QJsonObject logged = e;
        log.Take(logged);
        // A reader that has gone (a closed pipe, a hung-up terminal) never
        // stops the run: its log keeps the rest, and the exit code is the run's.
        if (const int error = Print_Event(logged, o.json, io); error != 0 && !outputLost) {
            outputLost = true;
            log.Note(QStringLiteral("output: cannot write the run's output (%1); the run goes on")
                         .arg(QString::fromLocal8Bit(std::strerror(error))));
        }
        if (hooks.event) hooks.event(logged);
    };
    // Every dialog is answered; its text goes out as a message.
    const TDialog_Answerer answerer([&run, &print](const QString& text) {
        if (run) run->Tell(text);
        else print({{"event", "message"}, {"time", 0}, {"text", text}});
    });
    // Signals count from here: before the run starts, one ends it at once.
    TSignal_Notifier notifier;
    if (const int rc = Create_Forms(); rc != 0) {
        Destroy_Forms();
        print(Early_Result(rc, Startup_Outcome(rc)));
        return rc;
    }
    Apply(o, plan.target);
    if (hooks.formsReady) hooks.formsReady(*Form3);
    log.Watch(*Form3);
    if (o.trace) log.Trace(*Form3->KbrnComms1);
    TUnattended_Run::Settings settings;
    settings.check = o.check;
    settings.all = o.all;
    settings.verify = o.verify;
    run = std::make_unique<TUnattended_Run>(*Form3, settings, print);
    QObject::connect(&notifier, &TSignal_Notifier::Interrupted, run.get(), [&run] { run->Interrupt(); });
    QObject::connect(&notifier, &TSignal_Notifier::Hung_Up, run.get(), [&run] { run->Hang_Up(); });
    // A frame write the line takes nothing of holds the main thread up: a
    // stop that ends the run ends the write at once, from the thread that
    // heard it.
    notifier.Set_At_Once([r = run.get()](TSignal_Notifier::Heard heard) {
        r->Heard_At_Once(heard == TSignal_Notifier::Heard::Hang_Up ? TUnattended_Run::Heard::Hang_Up
                                                                    : TUnattended_Run::Heard::Interrupt);
    });
    // The console's handler holds the process until the port is closed.
    QObject::connect(&notifier, &TSignal_Notifier::Console_Closed, run.get(), [&run, &notifier] {
        run->Console_Closed();
        notifier.Acknowledge_Close();
    });
    Form3->show();
    run->Start();
    QApplication::exec();
    const int rc = run->Exit_Code();
    notifier.Set_At_Once(nullptr);  // nothing reaches the run from here on
    run.reset();
    Destroy_Forms();
    if (!o.journalServer.isEmpty()) Forward_After_Run(o.journalServer, plan.run, log, io);
    return rc;
}

}  // namespace

Entry_Plan Prepare_Entry(const QStringList& arguments, const Streams& io)
{
    Entry_Plan plan;
    const Parsed parsed = Parse(arguments);
    const auto usage = [&](const QString& error) {
        Put(io.err, QStringLiteral("orvane-updater: %1\nTry 'orvane-updater --help'.\n").arg(error));
        plan.exitCode = kExit_Usage;
        return plan;
    };
    if (!parsed.error.isEmpty()) return usage(parsed.error);
    plan.options = parsed.options;
    plan.arguments = arguments;
    plan.run = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Options& o = plan.options;
    if (o.help) {
        Put(io.out, Help_Text());
        plan.exitCode = kExit_Ok;
    } else if (o.version) {
        Put(io.out, Version_Text());
        plan.exitCode = kExit_Ok;
    } else if (o.list) {
        QString why;
        if (const std::optional<QString> list = Adapter_List(o.json, &why); !list) {
            Put(io.err, QStringLiteral("orvane-updater: cannot list the serial adapters (%1)\n").arg(why));
            plan.exitCode = kExit_No_Unit;
        } else if (list->isEmpty()) {
            Put(io.err, QStringLiteral("No FTDI adapter is plugged in.\n"));
            plan.exitCode = kExit_Ok;
        } else {
            Put(io.out, *list);
            plan.exitCode = kExit_Ok;
        }
    } else {
        std::optional<Target_Error> error;
        plan.target = Choose_Target(o, &error);
        if (error && error->Code == kExit_Usage) return usage(error->Message);
        if (error) {
            Put(io.err, error->Message + QLatin1Char('\n'));
            plan.exitCode = error->Code;
            if (o.cli && o.json) {
                QJsonObject result = Early_Result(error->Code, QStringLiteral("no unit found"));
                result.insert(QStringLiteral("run"), plan.run);
                if (!o.port.isEmpty()) result.insert(QStringLiteral("port"), o.port);
                Put(io.out, QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
            }
        }
    }
    return plan;
}

namespace {

// The program each unit's run is: this one (on Windows the console program
// beside it, whose output a station can read).
QString Run_Program()
{
#ifdef _WIN32
    return QCoreApplication::applicationDirPath() + QStringLiteral("/orvane-updater-cli.exe");
#else
    return QCoreApplication::applicationFilePath();
#endif
}

int Run_Station(const Entry_Plan& plan, const Streams& io, const Entry_Hooks& hooks)
{
    const Options& o = plan.options;
    const auto err = [&io](const QString& line) { Put(io.err, line + QLatin1Char('\n')); };
    // Without a window nobody is there to answer a box; with one, a person is.
    std::unique_ptr<TDialog_Answerer> answerer;
    if (o.cli) answerer = std::make_unique<TDialog_Answerer>(err);
    TSignal_Notifier notifier;
    // The package is checked as the window checks it at start, before any
    // adapter is opened.
    if (const int rc = Create_Forms(); rc != 0) {
        Destroy_Forms();
        return rc;
    }
    Destroy_Forms();

    station::Settings settings;
    settings.program = Run_Program();
    settings.allowed = o.stationPorts;
    if (o.all) settings.runOptions << QStringLiteral("--all");
    if (o.fast) settings.runOptions << QStringLiteral("--fast");
    if (o.trace) settings.runOptions << QStringLiteral("--trace");
    if (o.keepLatencyTimer) settings.runOptions << QStringLiteral("--keep-latency-timer");
    // The station forwards, after each row and while rows wait; its runs
    // do not (they inherit no server).
    std::unique_ptr<records::TForwarder> forwarder;
    if (!o.journalServer.isEmpty()) {
        qunsetenv("ORVANE_JOURNAL_SERVER");
        forwarder = std::make_unique<records::TForwarder>(records::TForwarder::Settings{Forward_Program(), o.journalServer});
        settings.forwardState = [f = forwarder.get()] { return f->Summary_Fields(); };
    }
    if (hooks.station) hooks.station(settings);
    station::TStation st(settings, o.json, [&io](const QString& line) { Put(io.out, line + QLatin1Char('\n')); }, err);
    QObject::connect(&notifier, &TSignal_Notifier::Interrupted, &st, &station::TStation::Interrupt);
    QObject::connect(&notifier, &TSignal_Notifier::Hung_Up, &st, &station::TStation::Stop_Taking);
    // Windows ends the station within seconds; its runs have consoles of
    // their own and go on.
    QObject::connect(&notifier, &TSignal_Notifier::Console_Closed, &st, [&st, &notifier] {
        st.Console_Closed();
        notifier.Acknowledge_Close();
    });
    QObject::connect(&st, &station::TStation::Finished, qApp, [] { QCoreApplication::quit(); });
    if (forwarder) {
        QObject::connect(forwarder.get(), &records::TForwarder::Changed, &st, [&st] { emit st.Forward_Changed(); });
        QObject::connect(&st, &station::TStation::Event, forwarder.get(), [f = forwarder.get()](const QJsonObject& e) {
            const QString state = e.value(QStringLiteral("state")).toString();
            if (e.value(QStringLiteral("event")).toString() == QStringLiteral("unit") &&
                (state == QStringLiteral("passed") || state == QStringLiteral("failed")))
                f->Row_Written();
        });
        // Rows an earlier day left waiting go now.
        forwarder->Row_Written();
    }
    if (hooks.stationReady) hooks.stationReady(st);
    std::unique_ptr<station::TStation_Window> window;
    if (!o.cli) {
        window = std::make_unique<station::TStation_Window>(&st);
        window->resize(1100, 700);
        window->show();
    }
    QTimer::singleShot(0, &st, [&st] { st.Start(); });
    QApplication::exec();
    // The window goes first: it shows the station.
    window.reset();
    const int code = st.Exit_Code();
    forwarder.reset();
    return code;
}

// One forwarding pass (a timer's, a cron job's, or the window's and the
// station's in a process of their own).
int Forward_Journal(const Options& o, const Streams& io)
{
    records::TJournal journal;
    // The rows earlier runs left undone go too.
    if (journal.Is_Open()) {
        journal.Close_Interrupted();
        journal.Bring_Back_Logged_Rows(TRun_Log::Default_Folder());
    }
    records::Forward_Settings settings;
    settings.conninfo = o.journalServer;
    const records::Forward_Result r = records::Forward_Pass(journal, settings);
    const QString name = records::Server_Name(o.journalServer);
    Put(io.out, o.json ? QString::fromUtf8(QJsonDocument(records::Forward_Event(r, name)).toJson(QJsonDocument::Compact)) + QLatin1Char('\n')
                       : records::Forward_Text(r, name) + QLatin1Char('\n'));
    if (!r.message.isEmpty()) Put(io.err, QStringLiteral("orvane-updater: %1\n").arg(r.message));
    return records::Forward_Exit_Code(r.status);
}

void Put_Rows(const Options& o, const Streams& io, const std::vector<records::Journal_Row>& rows)
{
    Put(io.out, o.csv ? records::Journal_Csv(rows) : o.json ? records::Journal_Json_Lines(rows) : records::Journal_Text(rows));
}

int Print_Journal(const Options& o, const Streams& io)
{
    if (o.forward) return Forward_Journal(o, io);
    if (o.serverGiven) {
        // Every station's rows, from the plant's server.
        QString why;
        const auto rows = records::Server_Rows(o.journalServer, o.since, &why);
        if (!rows) {
            Put(io.err, QStringLiteral("orvane-updater: cannot read the journal server (%1)\n").arg(why));
            return kExit_No_Unit;
        }
        Put_Rows(o, io, *rows);
        return kExit_Ok;
    }
    records::TJournal journal;
    // What earlier runs left undone is done first, so that the export is
    // whole: rows of runs that died, rows their logs kept.
    if (journal.Is_Open()) {
        journal.Close_Interrupted();
        journal.Bring_Back_Logged_Rows(TRun_Log::Default_Folder());
    }
    const auto rows = journal.Is_Open() ? journal.Rows(o.since) : std::nullopt;
    if (!rows) {
        Put(io.err, QStringLiteral("orvane-updater: cannot read the journal %1 (%2)\n").arg(records::TJournal::Default_Path(), journal.Error()));
        return kExit_No_Unit;
    }
    Put_Rows(o, io, *rows);
    return kExit_Ok;
}

}  // namespace

void Set_Forward_Program(const QString& path)
{
    Forward_Program_Set() = path;
}

int Run_Entry(const Entry_Plan& plan, const Streams& io, const Entry_Hooks& hooks)
{
    if (!plan.options.serverWarning.isEmpty()) Put(io.err, QStringLiteral("orvane-updater: %1\n").arg(plan.options.serverWarning));
    if (plan.options.journal) return Print_Journal(plan.options, io);
    if (plan.options.station) return Run_Station(plan, io, hooks);
    return plan.options.cli ? Run_Unattended(plan, io, hooks) : Run_Window(plan, hooks);
}

int Program_Main(int argc, char** argv, const QStringList& arguments)
{
    TSignal_Notifier::Ignore_Broken_Pipe();
    // For tests and demonstrations: every device look-up of this process (and
    // of a station's runs, which inherit it) below a tree of virtual adapters.
    if (const QByteArray root = qgetenv("ORVANE_DEVICE_ROOT"); !root.isEmpty())
        platform::Set_Device_Root(root.toStdString());
    const Streams io;
    const Entry_Plan plan = Prepare_Entry(arguments, io);
    if (plan.exitCode) return *plan.exitCode;
    // Without a window the run needs no display at all.
    if (plan.options.cli || plan.options.journal) qputenv("QT_QPA_PLATFORM", "offscreen");
    Qt_Message_Route::Keep_Early();
    // The journal's doors need no window system: a forwarding pass (the
    // station's, the window's, a --cli run's) starts the sooner for it.
    if (plan.options.journal) {
        QCoreApplication app(argc, argv);
        records::TJournal::Load_Driver();
        return Run_Entry(plan, io);
    }
    QApplication app(argc, argv);
    records::TJournal::Load_Driver();
    return Run_Entry(plan, io);
}

}  // namespace cli
