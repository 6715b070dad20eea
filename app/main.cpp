// Program entry of the Orvane Firmware Updater.
#include "app/main_window.h"
#include "app/util/gen_lib.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (const int rc = Create_Forms(); rc != 0) {
        // The package cannot serve: the message has been shown once.
        Destroy_Forms();
        return rc;
    }
    Form3->show();
    const int rc = QApplication::exec();
    // The window and its serial component are destroyed only now, after the
    // event loop (and every wait nested in it) has returned.
    Destroy_Forms();
    return rc;
}
