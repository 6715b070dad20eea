#pragma once
// The station's window: one tile per allowed adapter, in a grid, and a
// header with the package's versions and the shift's counts. A tile shows
// its port and USB serial number, the phase (waiting for a unit, which step
// runs, waiting for the unit to be removed), a progress bar, each
// processor's version before and after, the elapsed time, and the result in
// large type (PASS on green, FAIL on red with the reason) until the unit is
// removed, and the label its unit carries. Nobody clicks to start: a person
// only plugs and unplugs, and a barcode scanner may type a label into a
// tile's field for the unit on the tile (or the one plugged next).
//
// The window only shows what the station reports: every decision is the
// station's and its runs'. What devices and runs tell (a USB serial number
// the device chose, a run's lines) is shown as plain text, never as markup.

#include "app/station/station.h"

#include <QElapsedTimer>
#include <QWidget>

#include <map>

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace station {

class TStation_Tile : public QWidget {
public:
    explicit TStation_Tile(const Adapter& adapter, QWidget* parent = nullptr);

    void Show_State(const Tile_State& state);
    // A run event of this tile's unit.
    void Take_Event(const QJsonObject& event);
    // The elapsed time of a run in progress.
    void Tick();
    QLineEdit* Label_Field() const { return label_; }
    // The label the tile shows for its unit.
    QString Label_Shown() const;

private:
    QLabel* port_;
    QLabel* device_;
    QLabel* phase_;
    QProgressBar* bar_;
    QLabel* versions_;
    QLabel* elapsed_;
    QLabel* result_;
    QLabel* reason_;
    QLabel* unitLabel_;
    QLineEdit* label_;
    QElapsedTimer clock_;
    std::array<QString, 3> before_;
    std::array<QString, 3> after_;
    Tile_State::Phase phase_state_ = Tile_State::Phase::Waiting;
    void Show_Versions();
};

class TStation_Window : public QWidget {
public:
    // Shows `station` (which must outlive the window); null: a window fed
    // by hand (pictures, tests).
    explicit TStation_Window(TStation* station, QWidget* parent = nullptr);

    void Show_Tile(const Tile_State& state);
    void Take_Event(const QJsonObject& event);
    TStation_Tile* Tile(const QString& port) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Show_Counts();

    TStation* station_;
    QLabel* counts_;
    QGridLayout* grid_;
    std::map<QString, TStation_Tile*> tiles_;  // by port
    QElapsedTimer shift_;
    int passed_ = 0;
    int failed_ = 0;
    bool closing_ = false;
};

}  // namespace station
