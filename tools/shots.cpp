// Pictures of the real window going through a whole upgrade of a virtual
// unit (CPU-1 6101 v2.15, CPU-2 6087 v2.00, HMI 6030 v1.10: all three need
// the upgrade) behind a virtual FTDI adapter: the Connect page at start, the
// Scan page, the Start page once the versions are in, the Upgrade page when
// the run has ended, and the message form. Used by ./run-demo when there is
// no display, and for the README's pictures:
//
//   orvane-shots OUTDIR [NAME...]
//
// writes OUTDIR/NAME.png for each NAME of connect, scan, start, upgrade,
// message and station; all six when none is named. The station's picture is
// its window with three tiles as its runs report them: a unit that passed,
// one being programmed and one that failed.
// Exit status 0 when every picture was written and the run ended with
// "Restarting System....Done".
#include "app/window/main_window.h"
#include "app/window/msg_dlg.h"
#include "app/station/station_window.h"
#include "app/window/widgets.h"
#include "comms/kbrn_comms.h"
#include "firmware/package.h"
#include "sim/virtual_unit.h"
#include "sim/adapter_tree.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

namespace {

std::vector<std::uint8_t> Image(const char* name)
{
    const QByteArray b = firmware::Package().Read(QLatin1String(name), 0x10000);
    return {b.begin(), b.end()};
}

// A run that has not ended after this long is given up.
constexpr int kRun_Limit_Ms = 10 * 60 * 1000;

// The station's window as three runs leave it.
QPixmap Station_Picture()
{
    station::TStation_Window w(nullptr);
    w.resize(900, 420);
    const auto run = [&w](int n, const char* serial) {
        station::Tile_State s;
        s.adapter.identifier = QStringLiteral("ttyUSB%1").arg(n);
        s.adapter.port = QStringLiteral("COM%1").arg(n + 1);
        s.adapter.serial = QLatin1String(serial);
        w.Show_Tile(s);
        s.phase = station::Tile_State::Phase::Running;
        w.Show_Tile(s);
        const QJsonArray before{QJsonObject{{"version", "v2.15"}}, QJsonObject{{"version", "v2.00"}},
                                QJsonObject{{"version", "v1.10"}}};
        w.Take_Event({{"event", "versions"}, {"port", s.adapter.port}, {"processors", before}});
        return s;
    };
    const QJsonArray after{QJsonObject{{"version", "v2.30"}}, QJsonObject{{"version", "v2.24"}},
                           QJsonObject{{"version", "v1.12"}}};
    station::Tile_State passed = run(0, "FT5A01");
    passed.label = QStringLiteral("OV-2611-0417");
    w.Take_Event({{"event", "result"}, {"port", passed.adapter.port}, {"versions", after}});
    passed.phase = station::Tile_State::Phase::Passed;
    w.Show_Tile(passed);
    w.Take_Event({{"event", "unit"}, {"state", "passed"}});

    station::Tile_State programming = run(1, "FT5A02");
    programming.label = QStringLiteral("OV-2611-0418");
    w.Show_Tile(programming);
    w.Take_Event({{"event", "line"}, {"port", programming.adapter.port}, {"text", "Sending New Firmware for HMI......"}});
    w.Take_Event({{"event", "progress"}, {"port", programming.adapter.port}, {"percent", 62}});

    station::Tile_State failed = run(2, "FT5A03");
    w.Take_Event({{"event", "result"}, {"port", failed.adapter.port},
                  {"versions", QJsonArray{QJsonObject{{"version", "v2.30"}}, QJsonObject{{"version", "v2.24"}},
                                          QJsonObject{{"version", QJsonValue(QJsonValue::Null)}}}}});
    failed.phase = station::Tile_State::Phase::Failed;
    failed.reason = QStringLiteral("Reprogramming HMI......Data Corrupt");
    w.Show_Tile(failed);
    w.Take_Event({{"event", "unit"}, {"state", "failed"}});
    w.show();
    return w.grab();
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots");
    QDir().mkpath(outDir);
    QStringList wanted;
    for (int i = 2; i < argc; ++i) wanted << QString::fromLocal8Bit(argv[i]);

    if (wanted.isEmpty() || wanted.contains(QStringLiteral("station"))) {
        const QString file = outDir + QStringLiteral("/station.png");
        if (!Station_Picture().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s\n", qPrintable(file));
        wanted.removeAll(QStringLiteral("station"));
        if (argc > 2 && wanted.isEmpty()) return 0;
    }

    sim::UnitOptions u;
    u.cpu1.image = Image("HFile_6101");
    u.cpu2.image = Image("HFile_2");
    u.hmi.image = Image("HFile_3");
    sim::VirtualUnit unit(u);
    unit.start();
    sim::Adapter_Tree adapter;  // one FTDI adapter leading to the unit
    adapter.Add_Adapter(0, "FTDI", unit.slavePath());

    if (const int rc = Create_Forms(); rc != 0) {
        Destroy_Forms();
        unit.stop();
        return rc;
    }

    int failures = 0;
    auto picture = [&](QWidget* w, const char* name) {
        if (!wanted.isEmpty() && !wanted.contains(QLatin1String(name))) return;
        const QString file = outDir + QStringLiteral("/") + QLatin1String(name) + QStringLiteral(".png");
        if (w->grab().save(file)) {
            std::printf("%s\n", qPrintable(file));
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        }
    };
    QObject::connect(Form3, &TForm3::Page_Shown, [&](QWidget* page) {
        if (page == Form3->Scan_Panel) picture(Form3, "scan");
    });

    Form3->show();
    // The message form, over the window as a refusal shows it.
    Msg_Form->Label1->setText(QStringLiteral("Product Mismatch!\r\rThis upgrade does not apply to the connected unit."));
    QTimer::singleShot(0, [&] {
        picture(Msg_Form, "message");
        Msg_Form->OK_Button->click();
    });
    Msg_Form->exec();

    QTimer::singleShot(200, [&] {
        picture(Form3, "connect");
        Form3->Connect_ToggleButton->click();
    });

    // The Start page can come up while the secondaries' versions are still
    // being read: its picture waits until the read is over.
    bool loaded = false;
    bool succeeded = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (Form3->Shown_Page() == Form3->Scan_Panel && Form3->Retry_Panel->isVisibleTo(Form3)) {
            std::fprintf(stderr, "the scan found no unit\n");
            QApplication::quit();
        } else if (!loaded && Form3->Shown_Page() == Form3->Start_Panel && !Form3->KbrnComms1->Busy_Flag &&
                   Form3->Load_Button->isVisibleTo(Form3)) {
            loaded = true;
            picture(Form3, "start");
            Form3->Load_Button->click();
        } else if (Form3->Quit_Button2->isVisibleTo(Form3)) {
            const TProgress_ListBox* list = Form3->Progress_ListBox;
            succeeded = list->Count() > 0 &&
                        list->Caption(list->Count() - 1) == QStringLiteral("Restarting System....Done");
            picture(Form3, "upgrade");
            QApplication::quit();
        }
    });
    watch.start(250);
    QTimer::singleShot(kRun_Limit_Ms, [] {
        std::fprintf(stderr, "the run did not end\n");
        QApplication::quit();
    });
    QApplication::exec();
    watch.stop();
    if (!succeeded) ++failures;

    Form3->KbrnComms1->CloseComm();
    Destroy_Forms();
    unit.stop();
    return failures == 0 ? 0 : 1;
}
