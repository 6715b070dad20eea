#pragma once
// The updater's own message box: a borderless rounded dark panel with a
// picture, the message and an OK button. OK ends its modal loop with 1.

#include <QDialog>
#include <QLabel>
#include <QPushButton>

class TMsg_Form : public QDialog {
    Q_OBJECT
public:
    explicit TMsg_Form(QWidget* parent = nullptr);

    QWidget* AdvSmoothPanel1;
    QLabel* Image1;
    QLabel* Label1;  // the message; callers set its caption, CRs as line breaks
    QWidget* AdvSmoothPanel2;
    QPushButton* OK_Button;
    QPushButton* Quit_Button;  // hidden

    void OK_ButtonClick();

protected:
    void showEvent(QShowEvent* event) override;  // FormShow
    void paintEvent(QPaintEvent* event) override;
};

extern TMsg_Form* Msg_Form;
