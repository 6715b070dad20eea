/*
 * Builds the station's window from what TStation reports. Each Tile_State creates or updates a
 * tile, keyed by port and placed in a four-column grid in the order tiles first appear. Run events
 * carrying a port go to that tile, while "unit" events only feed the header's counts. A one-second
 * timer refreshes the elapsed times and the header. A label typed into a tile goes back to the
 * station under the adapter's identifier. Closing asks the station to stop and keeps the window
 * open while runs remain.
 */
#include "app/station/station_window.h"

#include "app/cli/command_line.h"
#include "app/util/gen_lib.h"
#include "app/window/widgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace station {
namespace {

// Index i names entry i of before_ and after_, in the order a run reports its processors.
const char* const kNames[] = {"CPU-1", "CPU-2", "HMI"};
// Tile n goes to row n / 4, column n % 4; the sixth tile (n = 5) lands in row 1, column 1.
constexpr int kColumns = 4;

const QString kWaiting = QStringLiteral("Waiting for a unit");
const QString kRemove = QStringLiteral("Remove the unit");

// Waiting and Running share the transparent style, so only a result gets a coloured background.
QString Style_Of(Tile_State::Phase phase)
{
    switch (phase) {
    case Tile_State::Phase::Passed: return QStringLiteral("background: #2e7d32; color: white;");
    case Tile_State::Phase::Failed: return QStringLiteral("background: #c62828; color: white;");
    default: return QStringLiteral("background: transparent; color: white;");
    }
}

// Drops partial seconds and never rolls minutes into hours: 125400 ms gives s = 125 and "2:05",
// and 3725000 ms gives "62:05".
QString Minutes_Seconds(qint64 ms)
{
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

TStation_Tile::TStation_Tile(const Adapter& adapter, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Tile"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#Tile { background: #303030; border: 1px solid #808080; border-radius: 3px; }"
                                 "QLabel { color: white; }"));
    setMinimumWidth(260);
    auto* v = new QVBoxLayout(this);
    // The port in bold beside the USB serial number, which the device chose:
    // plain text, whatever it holds.
    auto* title = new QHBoxLayout;
    port_ = new QLabel(adapter.port, this);
    QFont bold = port_->font();
    bold.setBold(true);
    port_->setFont(bold);
    // An adapter without a USB serial number shows its path instead, so the title never has an
    // empty half.
    device_ = new QLabel(adapter.serial.isEmpty() ? adapter.path : adapter.serial, this);
    title->addWidget(port_);
    title->addWidget(device_, 1);
    phase_ = new QLabel(kWaiting, this);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(10);
    versions_ = new QLabel(this);
    versions_->setTextFormat(Qt::PlainText);
    port_->setMinimumHeight(port_->fontMetrics().height() * 2);
    elapsed_ = new QLabel(this);
    result_ = new QLabel(this);
    result_->setAlignment(Qt::AlignCenter);
    result_->setWordWrap(true);
    QFont big = result_->font();
    big.setPointSize(big.pointSize() * 3);
    big.setBold(true);
    result_->setFont(big);
    result_->setMinimumHeight(70);
    reason_ = new QLabel(this);
    reason_->setWordWrap(true);
    reason_->setMinimumHeight(reason_->fontMetrics().height() * 2);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    versions_->setFont(fixed);
    unitLabel_ = new QLabel(this);
    label_ = new QLineEdit(this);
    label_->setPlaceholderText(QStringLiteral("Label of this unit (scan)"));
    // Every label, including the device-chosen serial number and the run's own lines, is shown as
    // plain text and never parsed as markup.
    for (QLabel* l : {port_, device_, phase_, versions_, result_, reason_, unitLabel_}) l->setTextFormat(Qt::PlainText);
    v->addLayout(title);
    for (QWidget* w : std::initializer_list<QWidget*>{phase_, bar_, versions_, elapsed_, result_, reason_, unitLabel_, label_})
        v->addWidget(w);
    Show_Versions();
}

void TStation_Tile::Show_State(const Tile_State& state)
{
    // Only the step into Running resets the clock, the bar and both version columns, so a new unit
    // on a reused tile never shows the previous unit's versions. A repeated Running state keeps
    // the clock going.
    if (state.phase == Tile_State::Phase::Running && phase_state_ != Tile_State::Phase::Running) {
        clock_.start();
        before_ = {};
        after_ = {};
        bar_->setValue(0);
        phase_->setText(QStringLiteral("Scanning"));
        Show_Versions();
    }
    phase_state_ = state.phase;
    unitLabel_->setText(state.label.isEmpty() ? QString() : QStringLiteral("Label: ") + state.label);
    result_->setStyleSheet(Style_Of(state.phase));
    // Any phase other than Failed clears the reason, so a pass after a fail shows no stale text.
    if (state.phase != Tile_State::Phase::Failed) reason_->clear();
    switch (state.phase) {
    case Tile_State::Phase::Waiting:
        phase_->setText(kWaiting);
        result_->clear();
        elapsed_->clear();
        bar_->setValue(0);
        break;
    // While running, phase_ keeps "Scanning" until the run's "line" events replace it.
    case Tile_State::Phase::Running: result_->clear(); break;
    case Tile_State::Phase::Passed:
        phase_->setText(kRemove);
        result_->setText(QStringLiteral("PASS"));
        break;
    case Tile_State::Phase::Failed:
        phase_->setText(kRemove);
        result_->setText(QStringLiteral("FAIL"));
        reason_->setText(state.reason);
        break;
    }
    // Tick updates only while Running, so a passed or failed tile keeps the elapsed time it last
    // showed.
    Tick();
}

void TStation_Tile::Take_Event(const QJsonObject& e)
{
    // "line" sets the phase text, "progress" the bar, "versions" the before column and "result"
    // the after column. Other kinds are ignored. Only the first three processors are read, and a
    // shorter array leaves the remaining slots as they were.
    const QString kind = e.value(QStringLiteral("event")).toString();
    if (kind == QStringLiteral("line")) {
        phase_->setText(e.value(QStringLiteral("text")).toString());
    } else if (kind == QStringLiteral("progress")) {
        bar_->setValue(e.value(QStringLiteral("percent")).toInt());
    } else if (kind == QStringLiteral("versions")) {
        const QJsonArray p = e.value(QStringLiteral("processors")).toArray();
        for (qsizetype i = 0; i < p.size() && i < 3; ++i)
            before_[static_cast<std::size_t>(i)] = p[i].toObject().value(QStringLiteral("version")).toString();
        Show_Versions();
    } else if (kind == QStringLiteral("result")) {
        const QJsonArray p = e.value(QStringLiteral("versions")).toArray();
        for (qsizetype i = 0; i < p.size() && i < 3; ++i)
            after_[static_cast<std::size_t>(i)] = p[i].toObject().value(QStringLiteral("version")).toString();
        bar_->setValue(100);
        Show_Versions();
    }
}

// Returns the shown text with its "Label: " prefix, or empty when the unit has no label.
QString TStation_Tile::Label_Shown() const
{
    return unitLabel_->text();
}

// One row per processor, with its name left-aligned in six characters and "-" for an unknown
// version, e.g. "CPU-1   6101 v2.30  →  -".
void TStation_Tile::Show_Versions()
{
    QStringList lines;
    for (std::size_t i = 0; i < 3; ++i) {
        const QString before = before_[i].isEmpty() ? QStringLiteral("-") : before_[i];
        lines << QStringLiteral("%1  %2  →  %3")
                     .arg(QLatin1String(kNames[i]), -6)
                     .arg(before, after_[i].isEmpty() ? QStringLiteral("-") : after_[i]);
    }
    versions_->setText(lines.join(QLatin1Char('\n')));
}

// clock_ is invalid until the tile first enters Running, so a fresh tile shows no time.
void TStation_Tile::Tick()
{
    if (phase_state_ == Tile_State::Phase::Running && clock_.isValid())
        elapsed_->setText(QStringLiteral("Elapsed %1").arg(Minutes_Seconds(clock_.elapsed())));
}

TStation_Window::TStation_Window(TStation* station, QWidget* parent) : QWidget(parent), station_(station)
{
    setWindowTitle(QStringLiteral("Orvane Firmware Updater: Station"));
    setObjectName(QStringLiteral("Station"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#Station { background: #181818; } QLabel { color: white; }"));
    auto* v = new QVBoxLayout(this);
    auto* header = new TGradient_Panel(this, QColor(20, 20, 20), QColor(70, 70, 70));
    auto* h = new QVBoxLayout(header);
    // The first line of the version text names the program; the remaining lines are joined with
    // commas as the package.
    QStringList package = cli::Version_Text().trimmed().split(QLatin1Char('\n'));
    const QString program = package.isEmpty() ? QString() : package.takeFirst();
    auto* title = new QLabel(QStringLiteral("<b>%1</b>   Package: %2").arg(program, package.join(QStringLiteral(", "))), header);
    counts_ = new QLabel(header);
    h->addWidget(title);
    h->addWidget(counts_);
    v->addWidget(header);
    grid_ = new QGridLayout;
    v->addLayout(grid_);
    v->addStretch(1);
    // The shift, and so the units-per-hour rate, is measured from the window's creation.
    shift_.start();
    Show_Counts();

    auto* ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, [this] {
        for (auto& [port, tile] : tiles_) tile->Tick();
        Show_Counts();
    });
    ticker->start(1000);
    // Without a station nothing is connected; the window only shows what Show_Tile and Take_Event
    // are given by hand.
    if (station_ != nullptr) {
        connect(station_, &TStation::Tile_Changed, this, [this](const Tile_State& s) { Show_Tile(s); });
        connect(station_, &TStation::Event, this, [this](const QJsonObject& e) { Take_Event(e); });
        connect(station_, &TStation::Forward_Changed, this, [this] { Show_Counts(); });
        // closing_ lets closeEvent accept at once instead of asking again.
        connect(station_, &TStation::Finished, this, [this] {
            closing_ = true;
            close();
        });
    }
}

TStation_Tile* TStation_Window::Tile(const QString& port) const
{
    const auto it = tiles_.find(port);
    return it == tiles_.end() ? nullptr : it->second;
}

void TStation_Window::Show_Tile(const Tile_State& state)
{
    // Tiles are found by port, although the station keys its own tiles by identifier. A tile is
    // never removed: an unplugged adapter's tile stays, disabled, with its last state.
    TStation_Tile* tile = Tile(state.adapter.port);
    if (tile == nullptr) {
        tile = new TStation_Tile(state.adapter, this);
        // n is the count before insertion, so tiles fill the grid row by row from (0, 0).
        const int n = static_cast<int>(tiles_.size());
        grid_->addWidget(tile, n / kColumns, n % kColumns);
        tiles_[state.adapter.port] = tile;
        // The label scanned belongs to the unit on this tile; the tile shows
        // it, and the field is ready for the next.
        QLineEdit* field = tile->Label_Field();
        // The lambda captures the identifier the adapter had when its tile was made, and this
        // connection is made only once per tile.
        connect(field, &QLineEdit::returnPressed, this, [this, field, id = state.adapter.identifier] {
            // Surrounding blanks are dropped and the field is cleared for the next scan; an empty
            // scan is not sent.
            const QString label = field->text().trimmed();
            field->clear();
            if (station_ != nullptr && !label.isEmpty()) station_->Set_Label(id, label);
        });
    }
    tile->Show_State(state);
    tile->setEnabled(state.present);
}

void TStation_Window::Take_Event(const QJsonObject& e)
{
    const QString kind = e.value(QStringLiteral("event")).toString();
    // Only "passed" and "failed" unit states are counted; a unit event never reaches a tile.
    if (kind == QStringLiteral("unit")) {
        const QString state = e.value(QStringLiteral("state")).toString();
        if (state == QStringLiteral("passed")) ++passed_;
        if (state == QStringLiteral("failed")) ++failed_;
        Show_Counts();
        return;
    }
    // An event whose port has no tile is dropped.
    if (TStation_Tile* tile = Tile(e.value(QStringLiteral("port")).toString())) tile->Take_Event(e);
}

void TStation_Window::Show_Counts()
{
    // A rate over the first minutes says nothing yet.
    constexpr qint64 kRate_After_Ms = 10 * 60 * 1000;
    const qint64 ms = shift_.elapsed();
    const int units = passed_ + failed_;
    // Rate = units × 3,600,000 / ms, e.g. 30 units after 15 minutes (900,000 ms) gives 120 per
    // hour; before ten minutes it shows "-".
    QString text = QStringLiteral("Passed %1    Failed %2    Units per hour %3")
                       .arg(passed_)
                       .arg(failed_)
                       .arg(ms < kRate_After_Ms ? QStringLiteral("-")
                                                : QString::number(static_cast<double>(units) * 3.6e6 / static_cast<double>(ms), 'f', 0));
    if (station_ != nullptr && station_->Not_Journalled() > 0)
        text += QStringLiteral("    Not in the journal %1").arg(station_->Not_Journalled());
    // The forwarding note appears only when rows are waiting or the unreachable-since value parses
    // as an ISO date; the time is then shown in local time.
    if (const QJsonObject f = station_ != nullptr ? station_->Forward_State() : QJsonObject(); !f.isEmpty()) {
        const int waiting = f.value(QStringLiteral("forward_waiting")).toInt(0);
        const QDateTime since = QDateTime::fromString(f.value(QStringLiteral("server_unreachable_since")).toString(), Qt::ISODate);
        if (waiting > 0 || since.isValid())
            text += QStringLiteral("    Waiting for the journal server %1").arg(waiting) +
                    (since.isValid() ? QStringLiteral(" (unreachable since %1)").arg(since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                                     : QString());
    }
    counts_->setText(text);
}

void TStation_Window::closeEvent(QCloseEvent* event)
{
    // After Finished, with no station, or once the station is done, the window simply closes.
    if (closing_ || station_ == nullptr || station_->Done()) {
        event->accept();
        return;
    }
    // With no run in progress the interrupt has nothing to wait for, so the window closes at once.
    if (!station_->Running()) {
        station_->Interrupt();
        event->accept();
        return;
    }
    // Units are being programmed: the station stops taking new ones and the
    // window closes once their runs have ended.
    if (Styled_Message_Dlg(QStringLiteral("Units are being upgraded.\rStop the station? The upgrades in progress are "
                                          "finished first."),
                           TMsgDlgType::mtConfirmation, QMessageBox::Yes | QMessageBox::No) == mrYes) {
        station_->Interrupt();
        setWindowTitle(windowTitle() + QStringLiteral(" (stopping)"));
    }
    // Whatever the answer, the window stays until Finished. Answering yes again calls Interrupt a
    // second time, which TStation documents as stopping the runs when it follows the first soon
    // enough.
    event->ignore();
}

}  // namespace station
