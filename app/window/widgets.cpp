/*
 * Builds the window's widgets: a gradient panel, a label that emits clicked, helpers for colour,
 * caption and error marks, a styled button factory, and the progress list. The marks keep their
 * state in two dynamic properties that Set_Mark_Hint and Set_Mark both read and write.
 * TProgress_ListBox stores a bar's visibility and value as item data under the delegate's roles,
 * and the delegate reads them back when it paints each line.
 */
#include "app/window/widgets.h"

#include "app/util/gen_lib.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

TGradient_Panel::TGradient_Panel(QWidget* parent, QColor top, QColor bottom)
    : QWidget(parent), top_(top), bottom_(bottom)
{
    setAttribute(Qt::WA_StyledBackground, false);
}

void TGradient_Panel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, top_);
    g.setColorAt(1, bottom_);
    QPainterPath path;
    // The corners are rounded with radius 7; the area outside the rounded rectangle is left
    // unpainted.
    path.addRoundedRect(QRectF(rect()), 7, 7);
    p.fillPath(path, g);
}

void TClickable_Label::mouseReleaseEvent(QMouseEvent* event)
{
    // A click counts only for the left button released inside the label, so dragging off before
    // release cancels it; the base handler runs either way.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
    QLabel::mouseReleaseEvent(event);
}

void Set_Font_Color(QWidget* widget, QColor color)
{
    QPalette pal = widget->palette();
    // Both roles are set so that labels, which use WindowText, and text widgets, which use Text,
    // take the colour.
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    widget->setPalette(pal);
}

void Set_Caption(QLabel* label, const QString& caption)
{
    label->setText(Display_Text(caption));
}

QLabel* Make_Label(QWidget* parent, const char* name, const QString& caption, QRect geometry, Qt::Alignment align)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    l->setAlignment(align);
    // Plain text, so a caption is never parsed as rich text.
    l->setTextFormat(Qt::PlainText);
    Set_Font_Color(l, Qt::white);
    Set_Caption(l, caption);
    return l;
}

namespace {
constexpr const char* kMark_Hint = "markHint";
constexpr const char* kMark_Set = "markSet";
}  // namespace

void Set_Mark_Hint(QLabel* mark, const QString& hint)
{
    mark->setProperty(kMark_Hint, hint);
    // A hint given while the mark is on shows at once; otherwise it is stored until the next
    // Set_Mark(true).
    if (mark->property(kMark_Set).toBool()) mark->setToolTip(hint);
}

void Set_Mark(QLabel* mark, bool on, const QPixmap& picture)
{
    // The state is stored so that a later Set_Mark_Hint knows whether to show its hint.
    mark->setPixmap(on ? picture : QPixmap());
    mark->setProperty(kMark_Set, on);
    // An empty hint is no hint: the label then shows no tool-tip at all.
    mark->setToolTip(on ? mark->property(kMark_Hint).toString() : QString());
}

QPushButton* Make_Button(QWidget* parent, const char* name, const QString& caption, QRect geometry)
{
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(geometry);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; border: 1px solid #8a8a8a; border-radius: 6px;"
        " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5a5a5a, stop:1 #2a2a2a); }"
        "QPushButton:hover { border-color: #d0d0d0; }"
        "QPushButton:pressed { background: #1a1a1a; }"
        "QPushButton:focus { border-color: #ffffff; }"));
    return b;
}

void TProgress_Item_Delegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    painter->save();
    const QRect r = option.rect;
    if (option.state & QStyle::State_Selected) painter->fillRect(r, QColor(60, 60, 60));
    painter->setPen(Qt::white);
    painter->setFont(option.font);
    const bool bar = index.data(BarVisibleRole).toBool();
    QRect textRect = r.adjusted(4, 0, 0, 0);
    // With a bar, the text stops short of it: in a row whose right edge is 399, the text ends at
    // 287 and the bar spans 291 to 390.
    if (bar) textRect.setRight(r.right() - BarMargin - BarWidth - 4);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                      Display_Text(index.data(Qt::DisplayRole).toString()));
    if (bar) {
        // Clamping keeps the fill and its label within 0..100 whatever value the item holds.
        const double value = std::clamp(index.data(BarValueRole).toDouble(), 0.0, 100.0);
        const int h = 14;
        // The bar is centred vertically: a 14-high bar in a 20-high row starts 3 below the row's
        // top.
        const QRect barRect(r.right() - BarMargin - BarWidth, r.top() + (r.height() - h) / 2, BarWidth, h);
        painter->setPen(QColor(160, 160, 160));
        painter->setBrush(QColor(30, 30, 30));
        painter->drawRect(barRect.adjusted(0, 0, -1, -1));
        QRect fill = barRect.adjusted(1, 1, -1, -1);
        // The fill is the inner width scaled by the value: 98 pixels inside the frame, so 50%
        // fills 49.
        fill.setWidth(static_cast<int>(fill.width() * value / 100.0));
        painter->fillRect(fill, QColor(40, 150, 60));
        painter->setPen(Qt::white);
        // The label rounds to a whole percent, so 99.6 reads "100%".
        painter->drawText(barRect, Qt::AlignCenter, QString::asprintf("%.0f%%", value));
    }
    painter->restore();
}

QSize TProgress_Item_Delegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Every line is ItemHeight high whatever the font; only the width comes from the base
    // delegate.
    return {QStyledItemDelegate::sizeHint(option, index).width(), ItemHeight};
}

TProgress_ListBox::TProgress_ListBox(QWidget* parent) : QListWidget(parent)
{
    setItemDelegate(new TProgress_Item_Delegate(this));
    setUniformItemSizes(true);
    setStyleSheet(QStringLiteral("QListWidget { background: #101010; color: white; border: 1px solid #505050; }"));
}

void TProgress_ListBox::Add_Item(const QString& caption)
{
    addItem(caption);
    // The new item is the last one, so its index is count() - 1.
    emit Line_Changed(count() - 1, caption);
}

void TProgress_ListBox::Mark_Last(const QString& caption)
{
    // With no lines nothing changes and no signal is emitted; the other last-line methods act the
    // same way.
    if (count() == 0) return;
    item(count() - 1)->setText(caption);
    emit Line_Changed(count() - 1, caption);
}

void TProgress_ListBox::Show_Last_Bar(bool visible)
{
    // A change of visibility emits no signal.
    if (count() > 0) item(count() - 1)->setData(TProgress_Item_Delegate::BarVisibleRole, visible);
}

void TProgress_ListBox::Set_Last_Bar(double percent)
{
    if (count() == 0) return;
    QListWidgetItem* last = item(count() - 1);
    // The streams set the same whole percent for many blocks in a row; the
    // same value again would only repaint the line after every exchange.
    const QVariant now = last->data(TProgress_Item_Delegate::BarValueRole);
    // A value never set before is invalid and so always stored, even 0.
    if (now.isValid() && now.toDouble() == percent) return;
    last->setData(TProgress_Item_Delegate::BarValueRole, percent);
    emit Bar_Changed(count() - 1, percent);
}

void TProgress_ListBox::Scroll_To_Last()
{
    if (count() > 0) scrollToItem(item(count() - 1));
}

void TProgress_ListBox::Clear()
{
    // Clearing emits no Line_Changed.
    clear();
}

int TProgress_ListBox::Count() const
{
    return count();
}

QString TProgress_ListBox::Caption(int index) const
{
    const QListWidgetItem* it = item(index);
    // An index out of range gives no item, so the caption is empty; Bar_Visible then gives false
    // and Bar_Value 0.0.
    return it ? it->text() : QString();
}

bool TProgress_ListBox::Bar_Visible(int index) const
{
    const QListWidgetItem* it = item(index);
    return it && it->data(TProgress_Item_Delegate::BarVisibleRole).toBool();
}

double TProgress_ListBox::Bar_Value(int index) const
{
    const QListWidgetItem* it = item(index);
    return it ? it->data(TProgress_Item_Delegate::BarValueRole).toDouble() : 0.0;
}
