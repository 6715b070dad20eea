#pragma once
// The window's look: dark gradient panels, white labels, rounded buttons and
// the progress list whose lines may carry a progress bar.

#include "platform/progress_list.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QWidget>

// A panel with a dark vertical gradient (black to dark grey), rounded by 7.
class TGradient_Panel : public QWidget {
    Q_OBJECT
public:
    explicit TGradient_Panel(QWidget* parent = nullptr, QColor top = QColor(0, 0, 0),
                             QColor bottom = QColor(64, 64, 64));

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor top_;
    QColor bottom_;
};

// A label that reports clicks (the clickable column head of the overview).
class TClickable_Label : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// White text on the dark pages; the caption's CRs show as line breaks.
QLabel* Make_Label(QWidget* parent, const char* name, const QString& caption, QRect geometry,
                   Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter);
void Set_Caption(QLabel* label, const QString& caption);
void Set_Font_Color(QWidget* widget, QColor color);

// The error marks of the Start page: a small picture whose hint shows only
// while the mark is set. A cleared mark keeps its hint text for the next
// time but shows nothing, on hovering neither.
void Set_Mark_Hint(QLabel* mark, const QString& hint);
void Set_Mark(QLabel* mark, bool on, const QPixmap& picture);

// The rounded buttons of the pages ("Connect via USB", "Quit", ...).
QPushButton* Make_Button(QWidget* parent, const char* name, const QString& caption, QRect geometry);

// Draws an item's caption and, when the item's bar is visible, a 0..100 bar
// at the item's centre right with a margin of 8, its value as "%.0f%%".
class TProgress_Item_Delegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int BarVisibleRole = Qt::UserRole + 1;
    static constexpr int BarValueRole = Qt::UserRole + 2;
    static constexpr int ItemHeight = 20;
    static constexpr int BarMargin = 8;
    static constexpr int BarWidth = 100;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The progress list of the upgrade page.
class TProgress_ListBox : public QListWidget, public platform::Progress_List {
    Q_OBJECT
public:
    explicit TProgress_ListBox(QWidget* parent = nullptr);

    void Add_Item(const QString& caption) override;
    void Mark_Last(const QString& caption) override;
    void Show_Last_Bar(bool visible) override;
    void Set_Last_Bar(double percent) override;
    void Scroll_To_Last() override;
    void Clear() override;
    int Count() const override;
    QString Caption(int index) const override;

    bool Bar_Visible(int index) const;
    double Bar_Value(int index) const;

signals:
    // Every line added or changed, for transcripts of a run.
    void Line_Changed(int index, const QString& caption);
    // The last line's bar set to `percent`, for reports of a run.
    void Bar_Changed(int index, double percent);
};
