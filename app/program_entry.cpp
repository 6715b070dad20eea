#include "app/program_entry.h"

#include "app/main_window.h"
#include "app/run_log.h"
#include "app/unattended_run.h"
#include "app/util/gen_lib.h"
#include "app/util/signal_notifier.h"
#include "comms/kbrn_comms.h"

#include <QApplication>
#include <QPointer>

#include <memory>

namespace cli {
namespace {

// The options that reach the window once it exists.
void Apply(const Options& o, const std::optional<Port_Target>& target)
{
    Form3->KbrnComms1->pKeepLatencyTimer = o.keepLatencyTimer;
    Form3->KbrnComms1->pFastTurnaround = o.fast;
    if (target) Form3->Scan_Only = TForm3::Scan_Target{target->Port_Number, target->Name};
    if (o.all && !o.cli) {
        // The Start page's "ALL" mode, each time the page comes up (a scan
        // clears it).
        QObject::connect(Form3, &TForm3::Page_Shown, Form3, [](QWidget* page) {
            if (page == Form3->Start_Panel) Form3->Set_Update_All(true);
        });
    }
}

// The run's log: its header, then every event as the command line would
// print it (progress aside), the port naming the file once it is known.
class Logged_Events {
public:
    explicit Logged_Events(const Entry_Plan& plan) : log_()
    {
        for (const QString& line : Version_Text().trimmed().split(QLatin1Char('\n'))) log_.Line(line);
        log_.Line(QStringLiteral("options: ") + plan.arguments.mid(1).join(QLatin1Char(' ')));
        if (plan.target) target_ = plan.target->Name;
    }
    // The trace points into this log: it goes with it, on every path.
    ~Logged_Events()
    {
        if (traced_) traced_->OnTrace = nullptr;
    }
    Logged_Events(const Logged_Events&) = delete;
    Logged_Events& operator=(const Logged_Events&) = delete;

    // Every byte of the line from now on (--trace).
    void Trace(comms::TKbrnComms& port)
    {
        traced_ = &port;
        port.OnTrace = [this](bool sent, const std::uint8_t* bytes, std::size_t n, std::chrono::steady_clock::time_point at) {
            log_.Trace(sent, std::span<const std::uint8_t>(bytes, n), at);
        };
    }
    // Logs the event; a result gets the log's path.
    void Take(QJsonObject& e)
    {
        const QString kind = e.value(QStringLiteral("event")).toString();
        if (kind == QStringLiteral("adapter")) log_.Set_Port(e.value(QStringLiteral("port")).toString());
        if (kind == QStringLiteral("result")) {
            log_.Set_Port(target_);
            if (const QString path = log_.Path(); !path.isEmpty()) e.insert(QStringLiteral("log"), path);
        }
        if (kind == QStringLiteral("progress")) return;
        for (const QString& line : Event_Text(e).split(QLatin1Char('\n'))) log_.Line(line);
    }

private:
    TRun_Log log_;
    QString target_;
    QPointer<comms::TKbrnComms> traced_;
};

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
        Logged_Events log(plan);
        if (plan.options.trace) log.Trace(*Form3->KbrnComms1);
        TUnattended_Run observer(*Form3, TUnattended_Run::Settings{false, false, false}, [&log, &hooks](const QJsonObject& e) {
            QJsonObject logged = e;
            log.Take(logged);
            if (hooks.event) hooks.event(logged);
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

int Run_Unattended(const Entry_Plan& plan, const Streams& io, const Entry_Hooks& hooks)
{
    const Options& o = plan.options;
    std::unique_ptr<TUnattended_Run> run;
    Logged_Events log(plan);
    auto print = [&o, &io, &hooks, &log](const QJsonObject& e) {
        QJsonObject logged = e;
        log.Take(logged);
        Print_Event(logged, o.json, io);
        if (hooks.event) hooks.event(logged);
    };
    // Every dialog is answered; its text goes out as a message.
    const TDialog_Answerer answerer([&run, &print](const QString& text) {
        if (run) run->Tell(text);
        else print({{"event", "message"}, {"time", 0}, {"text", text}});
    });
    // Signals count from here: before the run starts, one ends it at once.
    const TSignal_Notifier notifier;
    if (const int rc = Create_Forms(); rc != 0) {
        Destroy_Forms();
        return rc;
    }
    Apply(o, plan.target);
    if (hooks.formsReady) hooks.formsReady(*Form3);
    if (o.trace) log.Trace(*Form3->KbrnComms1);
    run = std::make_unique<TUnattended_Run>(*Form3, TUnattended_Run::Settings{o.check, o.all}, print);
    QObject::connect(&notifier, &TSignal_Notifier::Signalled, run.get(), [&run] { run->Interrupt(); });
    Form3->show();
    run->Start();
    QApplication::exec();
    const int rc = run->Exit_Code();
    run.reset();
    Destroy_Forms();
    return rc;
}

}  // namespace

Entry_Plan Prepare_Entry(const QStringList& arguments, const Streams& io)
{
    Entry_Plan plan;
    const Parsed parsed = Parse(arguments);
    if (!parsed.error.isEmpty()) {
        Put(io.err, QStringLiteral("orvane-updater: %1\nTry 'orvane-updater --help'.\n").arg(parsed.error));
        plan.exitCode = kExit_Usage;
        return plan;
    }
    plan.options = parsed.options;
    plan.arguments = arguments;
    const Options& o = plan.options;
    if (o.help) {
        Put(io.out, Help_Text());
        plan.exitCode = kExit_Ok;
    } else if (o.version) {
        Put(io.out, Version_Text());
        plan.exitCode = kExit_Ok;
    } else if (o.list) {
        Put(io.out, Adapter_List(o.json));
        plan.exitCode = kExit_Ok;
    } else {
        QString targetError;
        plan.target = Choose_Target(o, &targetError);
        if (!targetError.isEmpty()) {
            Put(io.err, targetError + QLatin1Char('\n'));
            plan.exitCode = kExit_No_Unit;
        }
    }
    return plan;
}

int Run_Entry(const Entry_Plan& plan, const Streams& io, const Entry_Hooks& hooks)
{
    return plan.options.cli ? Run_Unattended(plan, io, hooks) : Run_Window(plan, hooks);
}

int Program_Main(int argc, char** argv, const QStringList& arguments)
{
    const Streams io;
    const Entry_Plan plan = Prepare_Entry(arguments, io);
    if (plan.exitCode) return *plan.exitCode;
    // Without a window the run needs no display at all.
    if (plan.options.cli) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return Run_Entry(plan, io);
}

}  // namespace cli
