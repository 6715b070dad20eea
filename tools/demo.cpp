// orvane-demo: the real updater window wired to a virtual FTDI adapter.
//
// By default a virtual unit (CPU-1 6101 v2.15, CPU-2 6087 v2.00, HMI 6030
// v1.10: all three need the upgrade) serves a pseudo-terminal from a thread
// of its own, and a device tree of one FTDI adapter leads the updater's scan
// to it. The window is the product's own; only this tool has a command line.
//
//   orvane-demo [--attach PATH] [--autorun] [--transcript] [--screenshots DIR]
//               [--baud N] [--probe] [--keep-latency-timer] [--fast] [--bare]
//               [--report FILE] [--record FILE]
//
//   --attach PATH      use an existing terminal device (any unit on a pty)
//   --autorun          press "Connect via USB", then "Load Firmware", and end
//                      when the run has ended
//   --transcript       print page changes, scan-log lines and progress lines
//   --screenshots DIR  save a PNG of the window at every page change and at the end
//   --baud N           the virtual unit's wire-time emulation at N baud
//   --probe            on exit, print the longest gap between the ticks of a
//                      10 ms timer on the window's thread (the longest time
//                      the window did not get back to its events) and when it
//                      ended on the monotonic clock, so that a benchmark can
//                      set it against what other programs saw at that time
//   --keep-latency-timer  leave the virtual adapter's latency timer at 16 ms
//   --fast             the faster turnaround: replies complete on their frame
//   --bare             the virtual unit answers straight into its pseudo-terminal,
//                      not through the virtual adapter's USB packets
//   --report FILE      on exit, write the virtual unit's report (what it was
//                      sent, its itemised floor) as JSON to FILE
//   --record FILE      on exit, write every request the virtual unit took, with
//                      the silence before it and its reply's length, one a line
//                      (for a bare master that replays the run)
//
// Exit status: 0 when the run ended with "Restarting System....Done" and the
// Quit button shown; 1 otherwise (also when the scan found no unit).
#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/util/gen_lib.h"
#include "comms/kbrn_comms.h"
#include "firmware/package.h"
#include "sim/adapter_tree.h"
#include "sim/virtual_unit.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace {

struct Options {
    std::string attach;
    bool autorun = false;
    bool transcript = false;
    QString screenshots;
    std::optional<unsigned> baud;
    bool probe = false;
    bool keepLatencyTimer = false;
    bool fast = false;
    bool bare = false;
    std::string report;
    std::string record;
};

bool Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--autorun") {
            o.autorun = true;
        } else if (a == "--transcript") {
            o.transcript = true;
        } else if (a == "--probe") {
            o.probe = true;
        } else if (a == "--keep-latency-timer") {
            o.keepLatencyTimer = true;
        } else if (a == "--fast") {
            o.fast = true;
        } else if (a == "--bare") {
            o.bare = true;
        } else if (a == "--report") {
            const char* v = value();
            if (!v) return false;
            o.report = v;
        } else if (a == "--record") {
            const char* v = value();
            if (!v) return false;
            o.record = v;
        } else if (a == "--attach") {
            const char* v = value();
            if (!v) return false;
            o.attach = v;
        } else if (a == "--screenshots") {
            const char* v = value();
            if (!v) return false;
            o.screenshots = QString::fromLocal8Bit(v);
        } else if (a == "--baud") {
            const char* v = value();
            if (!v || std::atoi(v) <= 0) return false;
            o.baud = static_cast<unsigned>(std::atoi(v));
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> Image(const char* name)
{
    const QByteArray b = firmware::Package().Read(QLatin1String(name), 0x10000);
    return {b.begin(), b.end()};
}

void Say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

const char* Page_Name(QWidget* page)
{
    if (page == Form3->Connect_Panel) return "Connect";
    if (page == Form3->Scan_Panel) return "Scan";
    if (page == Form3->Start_Panel) return "Start";
    if (page == Form3->Upgrade_Panel) return "Upgrade";
    return "?";
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Options opt;
    if (!Parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: orvane-demo [--attach PATH] [--autorun] [--transcript] [--screenshots DIR] "
                     "[--baud N] [--probe] [--keep-latency-timer] [--fast] [--bare] [--report FILE] [--record FILE]\n");
        return 2;
    }

    // One virtual FTDI adapter, COM1, leading to the unit; a virtual unit
    // answers through it at the chip's pace, its latency timer starting at 16 ms.
    sim::Adapter_Tree adapter;
    // The unit: an external one, or a virtual one on its own thread.
    std::unique_ptr<sim::VirtualUnit> unit;
    std::string port = opt.attach;
    if (port.empty()) {
        sim::UnitOptions u;
        u.cpu1.image = Image("HFile_6101");
        u.cpu2.image = Image("HFile_2");
        u.hmi.image = Image("HFile_3");
        u.recordRequests = !opt.record.empty();
        if (!opt.bare) u.adapterLatencyFile = adapter.Latency_Timer_File(0).string();
        if (opt.baud) {
            u.baud = *opt.baud;
            u.emulateWire = true;
        }
        unit = std::make_unique<sim::VirtualUnit>(u);
        unit->start();
        port = unit->slavePath();
    }
    adapter.Add_Adapter(0, "FTDI", port);

    if (const int rc = Create_Forms(); rc != 0) {
        Destroy_Forms();
        return rc;
    }
    Form3->KbrnComms1->pKeepLatencyTimer = opt.keepLatencyTimer;
    Form3->KbrnComms1->pFastTurnaround = opt.fast;
    if (!opt.screenshots.isEmpty()) QDir().mkpath(opt.screenshots);
    int shot = 0;
    auto picture = [&](const QString& what) {
        if (opt.screenshots.isEmpty()) return;
        const QString file = QStringLiteral("%1/%2-%3.png").arg(opt.screenshots).arg(++shot, 2, 10, QLatin1Char('0')).arg(what);
        Form3->grab().save(file);
    };
    QObject::connect(Form3, &TForm3::Page_Shown, [&](QWidget* page) {
        if (opt.transcript) Say(QStringLiteral("page: ") + QLatin1String(Page_Name(page)));
        // After the page has been painted with what the handler puts on it;
        // the Start page once the versions are all in (the autorun takes it
        // just before it presses "Load Firmware").
        if (page == Form3->Start_Panel && opt.autorun) return;
        const int settle = page == Form3->Start_Panel ? 2000 : 50;
        QTimer::singleShot(settle, [&, name = QString::fromLatin1(Page_Name(page)).toLower()] { picture(name); });
    });
    if (opt.transcript) {
        QObject::connect(Form3, &TForm3::Scan_Logged, [](const QString& l) { Say(QStringLiteral("scan: ") + l); });
        QObject::connect(Form3->Progress_ListBox, &TProgress_ListBox::Line_Changed,
                         [](int i, const QString& l) { Say(QStringLiteral("list %1: ").arg(i) + l); });
    }

    bool succeeded = false;
    auto finish = [&] {
        const TProgress_ListBox* list = Form3->Progress_ListBox;
        succeeded = Form3->Quit_Button2->isVisibleTo(Form3) && list->Count() > 0 &&
                    list->Caption(list->Count() - 1) == QStringLiteral("Restarting System....Done");
        picture(QStringLiteral("end"));
        if (opt.transcript) Say(succeeded ? QStringLiteral("result: success") : QStringLiteral("result: failure"));
        Form3->close();
    };

    // The event-loop probe: started with the window, read when the loop ends.
    // Gaps count from the first tick, when the event loop has begun to run.
    QTimer probe;
    QElapsedTimer sinceTick;
    QElapsedTimer probeSpan;
    qint64 longestGapNs = 0;
    double longestGapEndS = 0;  // steady clock
    qint64 ticks = 0;
    if (opt.probe) {
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (const qint64 gap = sinceTick.isValid() ? sinceTick.nsecsElapsed() : 0; gap > longestGapNs) {
                longestGapNs = gap;
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                longestGapEndS = std::chrono::duration<double>(now).count();
            }
            sinceTick.start();
            ++ticks;
        });
        probe.start(10);
        probeSpan.start();
    }

    Form3->show();
    QTimer watch;
    if (opt.autorun) {
        // Connect, then Load Firmware once the Start page offers it, then
        // wait for the Quit button; a failed scan ends the demo.
        QTimer::singleShot(200, [] { Form3->Connect_ToggleButton->click(); });
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget() == Msg_Form) Msg_Form->OK_Button->click();
            if (Form3->Shown_Page() == Form3->Scan_Panel && Form3->Retry_Panel->isVisibleTo(Form3)) {
                watch.stop();
                finish();
            } else if (Form3->Shown_Page() == Form3->Start_Panel && !Form3->KbrnComms1->Busy_Flag) {
                // The page can come up while the secondaries' versions are
                // still being read; decide once that read is over.
                picture(QStringLiteral("start"));
                if (Form3->Load_Button->isVisibleTo(Form3)) {
                    Form3->Load_Button->click();
                } else {
                    watch.stop();
                    finish();
                }
            } else if (Form3->Shown_Page() == Form3->Upgrade_Panel && Form3->Quit_Button2->isVisibleTo(Form3)) {
                watch.stop();
                finish();
            }
        });
        // Often enough that a benchmark of a whole run does not time the
        // demo's own look at the window.
        watch.start(10);
    }
    QApplication::exec();
    if (opt.probe) {
        probe.stop();
        Say(QStringLiteral("probe: longest gap between 10 ms ticks %1 ms ending at %2 s, %3 ticks in %4 s")
                .arg(static_cast<double>(longestGapNs) / 1e6, 0, 'f', 1)
                .arg(longestGapEndS, 0, 'f', 3)
                .arg(ticks)
                .arg(static_cast<double>(probeSpan.nsecsElapsed()) / 1e9, 0, 'f', 3));
    }
    Destroy_Forms();
    if (unit) unit->stop();
    if (unit && opt.transcript) {
        // What a correct updater never does (a frame gap too short, ...).
        for (const std::string& v : unit->report().violations) Say(QStringLiteral("violation: ") + QString::fromStdString(v));
    }
    if (unit && !opt.report.empty()) {
        std::ofstream out(opt.report);
        out << sim::ToJson(unit->report());
        if (!out) std::fprintf(stderr, "orvane-demo: cannot write %s\n", opt.report.c_str());
    }
    if (unit && !opt.record.empty()) {
        std::ofstream out(opt.record);
        out << sim::Taken_Text(unit->report().taken);
        if (!out) std::fprintf(stderr, "orvane-demo: cannot write %s\n", opt.record.c_str());
    }
    return opt.autorun ? (succeeded ? 0 : 1) : 0;
}
