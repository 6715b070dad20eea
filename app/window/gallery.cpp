/*
 * Draws the window's pictures with QPainter when the form is built, and keeps each one as a named
 * QLabel child of a form that is never shown. Each file-local helper returns a transparent pixmap
 * of the given size with one mark painted on it, and Picture wraps a pixmap in a label sized to
 * match. The main window's showEvent copies pixmaps out of these labels through the Gallery_Form
 * pointer, which stays null until Create_Forms builds the form.
 */
#include "app/window/gallery.h"

#include <QPainter>
#include <QPainterPath>

// Null until Create_Forms runs and again after Destroy_Forms, so readers check it before use.
TGallery_Form* Gallery_Form = nullptr;

namespace {

// The pictures are drawn once here rather than shipped as files: simple
// marks in the window's colours.
QPixmap Blank(int w, int h)
{
    QPixmap pm(w, h);
    // A new QPixmap's contents are undefined, so it is cleared to transparent before anything is
    // painted.
    pm.fill(Qt::transparent);
    return pm;
}

QPixmap Logo(int w, int h, bool upgrade)
{
    QPixmap pm = Blank(w, h);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 160, 220), 2));
    p.setBrush(Qt::NoBrush);
    // The ring fills a square of side h at the left, and the text starts 4 pixels past it. For
    // Logo(202, 20, false) the ring is 16 wide and the text box starts at x 24 with width 174.
    p.drawEllipse(QRectF(2, 2, h - 4, h - 4));
    QFont f(QStringLiteral("Sans"));
    f.setBold(true);
    f.setPixelSize(upgrade ? h * 45 / 100 : h * 6 / 10);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(h + 4, 0, w - h - 4, h), Qt::AlignLeft | Qt::AlignVCenter,
               upgrade ? QStringLiteral("ORVANE  Upgrade") : QStringLiteral("ORVANE"));
    return pm;
}

QPixmap Error_Mark(int size)
{
    QPixmap pm = Blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(220, 30, 30));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    p.setPen(QPen(Qt::white, size / 7.0));
    const double m = size * 0.3;
    p.drawLine(QPointF(m, m), QPointF(size - m, size - m));
    p.drawLine(QPointF(size - m, m), QPointF(m, size - m));
    return pm;
}

QPixmap Exclamation(int size)
{
    QPixmap pm = Blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tri;
    tri.moveTo(size / 2.0, 1);
    tri.lineTo(size - 1, size - 2);
    tri.lineTo(1, size - 2);
    tri.closeSubpath();
    p.fillPath(tri, QColor(245, 190, 20));
    p.setPen(QPen(Qt::black, size / 10.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(size / 2.0, size * 0.35), QPointF(size / 2.0, size * 0.65));
    p.drawPoint(QPointF(size / 2.0, size * 0.8));
    return pm;
}

QPixmap Icon(int size)
{
    QPixmap pm = Blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0, 120, 180));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
    p.setPen(Qt::white);
    QFont f(QStringLiteral("Sans"));
    f.setBold(true);
    f.setPixelSize(size * 6 / 10);
    p.setFont(f);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("O"));
    return pm;
}

QLabel* Picture(QWidget* parent, const char* name, const QPixmap& pm)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setPixmap(pm);
    l->resize(pm.size());
    return l;
}

}  // namespace

TGallery_Form::TGallery_Form(QWidget* parent)
    : QWidget(parent),
      OV_small_logo(Picture(this, "OV_small_logo", Logo(202, 20, false))),
      OV_small_upg_logo(Picture(this, "OV_small_upg_logo", Logo(202, 31, true))),
      Error_Image(Picture(this, "Error_Image", Error_Mark(14))),
      Icon32_Image(Picture(this, "Icon32_Image", Icon(32))),
      Icon64_Image(Picture(this, "Icon64_Image", Icon(64))),
      Image1(Picture(this, "Image1", Exclamation(27).scaled(46, 27, Qt::KeepAspectRatio))),
      Image2(Picture(this, "Image2", Logo(46, 36, false))),
      Exclamation_Image(Picture(this, "Exclamation_Image", Exclamation(34)))
{
    setObjectName(QStringLiteral("Gallery_Form"));
}
