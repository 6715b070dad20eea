/*
 * Builds a frameless, fixed-size 337x128 modal message box. The constructor places a picture, a
 * word-wrapped message label and a lower panel holding the default OK button; Quit is created but
 * hidden. Each time the box is shown it loads the picture, reapplies the message and centres
 * itself on its owner. Because the background is translucent, paintEvent draws the shadow, the
 * panel and its border.
 */
#include "app/window/msg_dlg.h"

#include "app/window/gallery.h"
#include "app/window/widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QScreen>

TMsg_Form* Msg_Form = nullptr;

namespace {
// The shadow sits kShadow pixels right of and below the panel, so the layout keeps that margin
// free at the right and bottom.
constexpr int kShadow = 5;
constexpr int kBorder = 3;
constexpr int kRounding = 10;
}  // namespace

TMsg_Form::TMsg_Form(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("Msg_Form"));
    setModal(true);
    // Only the rounded panel shows; the rest of the form is transparent.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(337, 128);

    AdvSmoothPanel1 = new QWidget(this);
    AdvSmoothPanel1->setObjectName(QStringLiteral("AdvSmoothPanel1"));
    AdvSmoothPanel1->setGeometry(0, 0, 337, 128);

    Image1 = new QLabel(AdvSmoothPanel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(16, 24, 34, 34);

    Label1 = Make_Label(AdvSmoothPanel1, "Label1", QString(), QRect(64, 24, 257, 50),
                        Qt::AlignLeft | Qt::AlignTop);
    Label1->setWordWrap(true);
    Label1->setFont(QFont(QStringLiteral("Tahoma"), 8));

    AdvSmoothPanel2 = new QWidget(AdvSmoothPanel1);
    AdvSmoothPanel2->setObjectName(QStringLiteral("AdvSmoothPanel2"));
    // With these constants the lower panel starts at y 75 and is 326 wide and 45 high, clear of
    // the border and the shadow.
    AdvSmoothPanel2->setGeometry(kBorder, 128 - 48 - kShadow, 337 - 2 * kBorder - kShadow, 48 - kBorder);

    OK_Button = Make_Button(AdvSmoothPanel2, "OK_Button", QStringLiteral("OK"),
                            QRect((AdvSmoothPanel2->width() - 98) / 2, 10, 98, 25));
    Quit_Button = Make_Button(AdvSmoothPanel2, "Quit_Button", QStringLiteral("Quit"), QRect(8, 10, 98, 25));
    Quit_Button->hide();
    OK_Button->setDefault(true);
    connect(OK_Button, &QPushButton::clicked, this, &TMsg_Form::OK_ButtonClick);
}

void TMsg_Form::OK_ButtonClick()
{
    // Returns 1 from exec().
    done(1);
}

void TMsg_Form::showEvent(QShowEvent* event)
{
    if (Gallery_Form) Image1->setPixmap(Gallery_Form->Exclamation_Image->pixmap());
    // Callers write line breaks as CR; show them as breaks.
    Set_Caption(Label1, Label1->text());
    // Centred on the main form: as much room left as right, above as below.
    if (const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
        const QRect g = owner->frameGeometry();
        move(g.left() + (g.width() - width()) / 2, g.top() + (g.height() - height()) / 2);
    }
    QDialog::showEvent(event);
}

void TMsg_Form::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half the pen width so the 3-pixel stroke stays inside the widget, giving a 329x120
    // panel at (1.5, 1.5).
    const QRectF panel(kBorder / 2.0, kBorder / 2.0, width() - kShadow - kBorder, height() - kShadow - kBorder);
    QPainterPath shadow;
    shadow.addRoundedRect(panel.translated(kShadow, kShadow), kRounding, kRounding);
    p.fillPath(shadow, QColor(0, 0, 0, 110));
    QPainterPath path;
    path.addRoundedRect(panel, kRounding, kRounding);
    p.fillPath(path, QColor(51, 51, 51));
    // The border is stroked after the fill so it covers the panel's edge.
    p.setPen(QPen(QColor(192, 192, 192), kBorder));
    p.drawPath(path);
}
