// Builds the real window in-process, shows each of its four pages through
// the window's own page switch and saves a PNG of each, plus the message
// form. Used by ./run-demo when there is no display, and for the README.
//
//   orvane-shots OUTDIR
#include "app/main_window.h"
#include "app/msg_dlg.h"
#include "app/widgets.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots");
    QDir().mkpath(outDir);

    Create_Forms();
    Form3->show();
    QApplication::processEvents();

    // A few lines so that the pictures show what the pages hold.
    Form3->Progress_ListBox->Add_Item(QStringLiteral("Erasing Program Memory......Done"));
    Form3->Progress_ListBox->Add_Item(QStringLiteral("Programming CPU-1"));
    Form3->Progress_ListBox->Show_Last_Bar(true);
    Form3->Progress_ListBox->Set_Last_Bar(42);

    const char* names[] = {"connect", "scan", "start", "upgrade"};
    int failures = 0;
    const auto pages = Form3->Pages();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        Form3->Show_Page(pages[i]);
        QApplication::processEvents();
        const QString file = outDir + QStringLiteral("/") + QLatin1String(names[i]) + QStringLiteral(".png");
        if (!Form3->grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
    }

    Msg_Form->Label1->setText(QStringLiteral("Product Mismatch!\r\rThis upgrade does not apply to the connected unit."));
    QTimer::singleShot(0, [&] {
        const QString file = outDir + QStringLiteral("/message.png");
        if (Msg_Form->grab().save(file)) std::printf("%s\n", qPrintable(file));
        else ++failures;
        Msg_Form->OK_Button->click();
    });
    Msg_Form->exec();

    Destroy_Forms();
    return failures == 0 ? 0 : 1;
}
