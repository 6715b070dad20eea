// Program entry of the Orvane Firmware Updater: the window, or with --cli the
// same window's run without a person at it.
#include "app/command_line.h"
#include "app/main_window.h"
#include "app/unattended_run.h"
#include "app/util/gen_lib.h"
#include "app/util/signal_notifier.h"
#include "comms/kbrn_comms.h"

#include <QApplication>

#include <cstdio>
#include <memory>

namespace {

void Print(std::FILE* to, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
}

// The options that reach the window once it exists.
void Apply(const cli::Options& o, const std::optional<cli::Port_Target>& target)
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

int Run_Window(const cli::Options& o, const std::optional<cli::Port_Target>& target)
{
    if (const int rc = Create_Forms(); rc != 0) {
        // The package cannot serve: the message has been shown once.
        Destroy_Forms();
        return rc;
    }
    Apply(o, target);
    Form3->show();
    const int rc = QApplication::exec();
    // The window and its serial component are destroyed only now, after the
    // event loop (and every wait nested in it) has returned.
    Destroy_Forms();
    return rc;
}

int Run_Unattended(const cli::Options& o, const std::optional<cli::Port_Target>& target)
{
    std::unique_ptr<TUnattended_Run> run;
    auto print = [json = o.json](const QJsonObject& e) { cli::Print_Event(e, json); };
    // Every dialog is answered; its text goes out as a message.
    const TDialog_Answerer answerer([&run, &print](const QString& text) {
        if (run) run->Tell(text);
        else print({{"event", "message"}, {"time", 0}, {"text", text}});
    });
    if (const int rc = Create_Forms(); rc != 0) {
        Destroy_Forms();
        return rc;
    }
    Apply(o, target);
    run = std::make_unique<TUnattended_Run>(*Form3, TUnattended_Run::Settings{o.check, o.all}, print);
    const TSignal_Notifier notifier;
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

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const cli::Parsed parsed = cli::Parse(arguments);
    if (!parsed.error.isEmpty()) {
        Print(stderr, QStringLiteral("orvane-updater: %1\nTry 'orvane-updater --help'.\n").arg(parsed.error));
        return cli::kExit_Usage;
    }
    const cli::Options& o = parsed.options;
    if (o.help) {
        Print(stdout, cli::Help_Text());
        return cli::kExit_Ok;
    }
    if (o.version) {
        Print(stdout, cli::Version_Text());
        return cli::kExit_Ok;
    }
    if (o.list) {
        Print(stdout, cli::Adapter_List(o.json));
        return cli::kExit_Ok;
    }
    QString targetError;
    const std::optional<cli::Port_Target> target = cli::Choose_Target(o, &targetError);
    if (!targetError.isEmpty()) {
        Print(stderr, targetError + QLatin1Char('\n'));
        return cli::kExit_No_Unit;
    }

    // Without a window the run needs no display at all.
    if (o.cli) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return o.cli ? Run_Unattended(o, target) : Run_Window(o, target);
}
