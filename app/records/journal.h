#pragma once
// The journal: one row for every attempt on a unit, kept for as long as the
// shift, the plant or support needs to know which unit got what. An
// append-only SQLite database, $XDG_STATE_HOME/orvane-updater/journal.sqlite
// (on Windows %LOCALAPPDATA%\orvane-updater\journal.sqlite), in WAL mode so
// that several runs (a station's children) write while a person exports.
//
// The process that ran the unit writes the unit's row, in one transaction,
// when its run ends. So that a run killed mid-flash still leaves a trace, the
// run marks itself in progress once it has found the unit (its process id,
// that process's start time, and its host), and the mark learns the
// versions before the upgrade begins. A station writes the row of a run of
// its own that died at once; elsewhere the next run, station or --journal
// on the computer turns the marks of processes that are gone into rows with
// the outcome "interrupted". A row the journal cannot take (a locked or
// damaged file) ends the run's log, and comes into the journal from there
// at the next such chance.
//
// The schema's version is SQLite's user_version, 1 here. What later
// updaters added (the labels given after a row, the mark's process start
// time) sits beside the first tables without a new version, so that an
// older updater still writes the journal. A journal of a newer schema, made
// by a newer updater, is read for export but never written.

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace records {

struct Journal_Processor {
    QString model;     // "KX<number>"
    QString before;    // the version read at the start ("v2.30")
    QString after;     // the version at the end, when known
    QString decision;  // "upgrade", "up to date", "absent", "not upgradeable", "refused"
};

// One attempt. An empty text is NULL in the database.
struct Journal_Row {
    QString attempt_id;  // the run's identifier
    QString host;
    QString start_utc;   // ISO 8601, "2026-12-13T08:01:02Z"
    QString end_utc;
    QString port;
    QString adapter_serial;
    QString unit_label;
    QString package_version;  // the updater's version: the package it carries
    std::array<Journal_Processor, 3> processors;  // CPU-1, CPU-2, HMI
    QString outcome;
    std::optional<int> exit_code;
    QString failing_line;  // the run's marked list line
    QString log;           // the run log's path
};

// A label given to an attempt after its row was written.
struct Journal_Label {
    QString attempt_id;
    QString label;
    QString given_utc;  // empty when an older updater gave it without a time
};

// The columns in their order, as the export's header names them.
const QStringList& Journal_Columns();

// A row's columns as texts in that order (an empty text stands for NULL),
// and a row from its columns by name (a column `later_label`, when there,
// is the unit's label).
QStringList Journal_Row_Texts(const Journal_Row& row);
Journal_Row Journal_Row_From_Columns(const std::function<QString(const QString&)>& column);

// The time as the journal writes it.
QString Utc_Text(const QDateTime& at);

// Builds a run's row from its events, as the run prints them. An entry made
// without the run's identifier takes it from the first event that carries
// one (a station follows runs it did not name).
class TJournal_Entry {
public:
    TJournal_Entry(QString run, QString unitLabel);
    void Take(const QJsonObject& event);
    // The run has found a unit (its adapter event): from here on it is
    // journalled.
    bool Found_Unit() const { return found_; }
    const Journal_Row& Row() const { return row_; }

private:
    Journal_Row row_;
    bool found_ = false;
    std::map<int, QString> lines_;  // the list's lines as they stand
};

class TJournal {
public:
    static constexpr int kSchema = 1;
    // The busy time-out of a write: another run's transaction is short.
    static constexpr int kBusy_Timeout_Ms = 10000;

    static QString Default_Path();
    // Loads the database driver now, before any port is open: under Wine a
    // driver loaded while the serial port's waits run can hang the program.
    static void Load_Driver();

    // Opens the journal, making it (and its folder) when absent; check Open().
    explicit TJournal(QString path = Default_Path());
    ~TJournal();
    TJournal(const TJournal&) = delete;
    TJournal& operator=(const TJournal&) = delete;

    // Whether it opened, and why not.
    bool Is_Open() const { return open_; }
    const QString& Error() const { return error_; }
    // Its schema version; a newer one than ours is never written.
    int Schema() const { return schema_; }

    // Writes the row and takes away its run's mark, in one transaction.
    // False (with Error()) when it cannot be written, or when a row of the
    // same attempt is there already.
    bool Append(const Journal_Row& row);
    // The same, for a row written on a run's behalf (a station's row for a
    // run that died, a row brought back from a log): a row the run wrote
    // itself wins, and finding one is no failure.
    bool Append_Unless_Present(const Journal_Row& row);
    // Whether the attempt's row is in the journal; nullopt when it cannot be
    // read.
    std::optional<bool> Has_Row(const QString& attemptId);
    // A label (a barcode) given to an attempt after its row was written:
    // a row of its own, which the export joins to the attempt; the latest
    // label given wins.
    bool Add_Label(const QString& attemptId, const QString& label);
    // Marks the run in progress: `row` holds what is known so far, `pid`
    // is this process. Marked again, the mark is replaced.
    bool Mark_In_Progress(const Journal_Row& row, qint64 pid);
    // Rows with the outcome "interrupted" for the marks of this host whose
    // process is gone; the number written, nullopt when they cannot be.
    std::optional<int> Close_Interrupted();
    // Rows that runs could not write, found at the end of their logs in
    // `folder`, written now (each attempt once); the number written,
    // nullopt when the journal cannot be written.
    std::optional<int> Bring_Back_Logged_Rows(const QString& folder);
    // The rows in the order written, from the UTC day `since` on (empty:
    // all); nullopt (with Error()) when they cannot be read.
    std::optional<std::vector<Journal_Row>> Rows(const QString& since = {});

    // The journal is the outbox of the plant's server. What a server has is
    // kept by the server's database identifier (not by how it was reached),
    // append-only; a row or label is marked only after the server committed
    // it. Rows as they were written (the label a run was given, not a later
    // one: later labels go as labels), oldest first, at most `limit`;
    // nullopt (with Error()) when they cannot be read.
    // `after` and `last`: a pass's place in the journal, so that each batch
    // starts past the one before (0: from the first).
    std::optional<std::vector<Journal_Row>> Unforwarded_Rows(const QString& serverId, int limit, qint64 after = 0,
                                                             qint64* last = nullptr);
    std::optional<std::vector<Journal_Label>> Unforwarded_Labels(const QString& serverId, int limit, qint64 after = 0,
                                                                 qint64* last = nullptr);
    // Marks them as the server's, in one transaction (marked twice: once).
    bool Mark_Forwarded(const QString& serverId, const QStringList& attemptIds);
    bool Mark_Labels_Forwarded(const QString& serverId, const std::vector<Journal_Label>& labels);
    // How many rows the server does not have; with no identifier (no server
    // reached yet), the rows no server has.
    std::optional<int> Unforwarded_Count(const QString& serverId);
    // Whether some server has the attempt's row (a pass ended from outside
    // may have sent it before it went).
    std::optional<bool> Was_Forwarded(const QString& attemptId);

private:
    bool Make_Tables();
    void Use_Wal();
    bool Has_Table(const QString& table);
    bool Has_Column(const QString& table, const QString& column);
    // Whether `table` holds a row of the attempt; nullopt when it cannot be read.
    std::optional<bool> Has_Attempt(const QString& table, const QString& attemptId);
    bool Exec(const QString& sql);
    // `extra`: columns beyond the attempt's own.
    bool Insert(const QString& table, const Journal_Row& row, const QVariantMap& extra, bool replace = false);
    bool Fail(const QString& why);

    QString path_;
    QString connection_;
    bool open_ = false;
    int schema_ = 0;
    bool hasLabels_ = false;
    bool hasForwarded_ = false;
    QString error_;
};

// A run's log ends with its row, one JSON line behind one of these: the
// first when the journal has it, the second when it could not be written,
// for a later run on this computer to bring back.
inline const QString kLogged_Row = QStringLiteral("journal row: ");
inline const QString kLogged_Row_Waiting = QStringLiteral("journal row not written: ");
// The row the log at `path` ends with when it was not written; nullopt
// when it was, or the log has none.
std::optional<Journal_Row> Waiting_Row_In_Log(const QString& path);
// Whether the log holds a row that is not yet in the journal (a log that
// must not be removed).
bool Row_Waits_In_Log(const QString& path);

// The export: CSV (RFC 4180, the column names first) or one JSON object a
// line. In the CSV a text that begins with =, +, -, @, a tab or a carriage
// return is written behind a ' so that a spreadsheet shows it and runs
// nothing; the exit code stays a number. JSON keeps every text exactly.
QString Journal_Csv(const std::vector<Journal_Row>& rows);
QString Journal_Json_Lines(const std::vector<Journal_Row>& rows);
// One row as one JSON line (no line break), and back; nullopt for a line
// that is no row.
QString Journal_Json_Line(const Journal_Row& row);
std::optional<Journal_Row> Journal_Row_From_Json(const QString& line);
// For a person: one line an attempt, its time, port, label, outcome and
// each processor's versions.
QString Journal_Text(const std::vector<Journal_Row>& rows);

}  // namespace records
