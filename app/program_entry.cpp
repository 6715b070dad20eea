#include "app/program_entry.h"

#include "app/main_window.h"
#include "app/unattended_run.h"
#include "app/util/gen_lib.h"
#include "app/util/signal_notifier.h"
#include "comms/kbrn_comms.h"

#include <QApplication>

#include <memory>

namespace cli {
namespace {

// The options that reach the window once it exists.
void Apply(const Options& o, const std::optional<Port_Target>& target)
{
    Form3->KbrnComms1->pKeepLatencyTimer = o.keepLatencyTimer;
    if (target) Form3->Scan_Only = TForm3::Scan_Target{target->Port_Number, target->Name};
    if (o.all && !o.cli) {
        // The Start page's "ALL" mode, each time the page comes up (a scan
        // clears it).
        QObject::connect(Form3, &TForm3::Page_Shown, Form3, [](QWidget* page) {
            if (page != Form3->Start_Panel) return;
            Update_All_Flag = true;
            Form3->Label8->show();
            Form3->Refresh_Update_Flags();
        });
    }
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
    Form3->show();
    const int rc = QApplication::exec();
    // The window and its serial component are destroyed only now, after the
    // event loop (and every wait nested in it) has returned.
    Destroy_Forms();
    return rc;
}

int Run_Unattended(const Entry_Plan& plan, const Streams& io, const Entry_Hooks& hooks)
{
    const Options& o = plan.options;
    std::unique_ptr<TUnattended_Run> run;
    auto print = [&o, &io, &hooks](const QJsonObject& e) {
        Print_Event(e, o.json, io);
        if (hooks.event) hooks.event(e);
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

}  // namespace cli
