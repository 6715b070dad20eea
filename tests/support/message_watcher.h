#pragma once
// Answers the modal boxes that come up during a test: the message form and
// the styled message dialogs get their OK pressed, and their texts are kept.

#include "app/window/msg_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

namespace testsupport {

// Clicks OK on the message form each time it comes up and keeps its texts.
struct Message_Watcher {
    QStringList shown;
    // The button pressed on a styled dialog (the first one it has when it
    // lacks this one).
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    QTimer timer;
    Message_Watcher()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            if (modal == Msg_Form) {
                shown << Msg_Form->Label1->text();
                Msg_Form->OK_Button->click();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                shown << box->text();
                QAbstractButton* b = box->button(answer);
                (b ? b : box->buttons().front())->click();
            }
        });
        timer.start();
    }
};

}  // namespace testsupport
