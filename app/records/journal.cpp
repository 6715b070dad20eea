/*
 * Keeps a local SQLite record of each update attempt and of what each journal server already has.
 * TJournal_Entry builds a row from a run's JSON events. TJournal opens or creates the database,
 * checks its user_version, adds any missing tables in one transaction and switches it to WAL. A
 * running attempt is marked in in_progress, and Append moves it into attempts; stale marks and
 * rows left waiting in run logs are turned into rows later. Forwarding pages through rows and
 * labels missing from the forwarded tables for a server, then marks them. Rows are also exported
 * as CSV, JSON lines or text, all in the column order of Journal_Columns.
 */
#include "app/records/journal.h"

#include "app/cli/run_outcome.h"
#include "app/records/run_log.h"
#include "app/util/gen_lib.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSysInfo>
#include <QUuid>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <functional>

namespace records {
namespace {

// Finished rows; Column_Sql makes attempt_id, the first column, the primary key, so an attempt has
// at most one row here.
const QString kAttempts = QStringLiteral("attempts");
// A run's mark while it runs: the attempt's columns so far, with its process.
const QString kIn_Progress = QStringLiteral("in_progress");
// Labels given to attempts after their rows were written.
const QString kLabels = QStringLiteral("labels");
// What each server (by its database identifier) has: append-only.
const QString kForwarded = QStringLiteral("forwarded");
// Labels a server has, one entry per server, attempt, label and given time.
const QString kForwarded_Labels = QStringLiteral("forwarded_labels");

// The three processor slots, in order; column names and the index into Journal_Row::processors
// both follow this order.
const char* const kSlot_Prefix[] = {"cpu1_", "cpu2_", "hmi_"};

// Numbers become integer text, so 42.0 gives "42"; booleans, null, arrays and objects give empty
// text.
QString Text_Of(const QJsonValue& v)
{
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toInteger());
    return {};
}

// Empty text is stored as a typed NULL, and From_Record reads NULL back as empty, so empty and
// NULL mean the same.
QVariant Or_Null(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

// Every column is TEXT except exit_code, which is INTEGER.
QString Column_Sql()
{
    QStringList defs;
    for (const QString& c : Journal_Columns())
        defs << c + (c == QStringLiteral("exit_code") ? QStringLiteral(" INTEGER") : QStringLiteral(" TEXT"));
    defs.front() += QStringLiteral(" PRIMARY KEY");
    return defs.join(QStringLiteral(", "));
}

// A row's values in column order.
QVariantList Values(const Journal_Row& r)
{
    // The order must match Journal_Columns exactly, because Insert and Row_Object pair names and
    // values by position.
    QVariantList v{Or_Null(r.attempt_id), Or_Null(r.host),         Or_Null(r.start_utc),
                   Or_Null(r.end_utc),    Or_Null(r.port),         Or_Null(r.adapter_serial),
                   Or_Null(r.unit_label), Or_Null(r.package_version)};
    for (const Journal_Processor& p : r.processors) v << Or_Null(p.model) << Or_Null(p.before) << Or_Null(p.after) << Or_Null(p.decision);
    // A missing exit code becomes a typed integer NULL rather than 0.
    v << Or_Null(r.outcome) << (r.exit_code ? QVariant(*r.exit_code) : QVariant(QMetaType(QMetaType::Int)))
      << Or_Null(r.failing_line) << Or_Null(r.log);
    return v;
}

// A row from its columns by name, wherever they come from (a query, a
// logged JSON line); an absent or empty column is an empty text.
Journal_Row From_Columns(const std::function<QString(const QString&)>& text)
{
    Journal_Row r;
    r.attempt_id = text(QStringLiteral("attempt_id"));
    r.host = text(QStringLiteral("host"));
    r.start_utc = text(QStringLiteral("start_utc"));
    r.end_utc = text(QStringLiteral("end_utc"));
    r.port = text(QStringLiteral("port"));
    r.adapter_serial = text(QStringLiteral("adapter_serial"));
    r.unit_label = text(QStringLiteral("unit_label"));
    r.package_version = text(QStringLiteral("package_version"));
    for (std::size_t i = 0; i < 3; ++i) {
        const QString prefix = QLatin1String(kSlot_Prefix[i]);
        r.processors[i] = {text(prefix + QStringLiteral("model")), text(prefix + QStringLiteral("before")),
                           text(prefix + QStringLiteral("after")), text(prefix + QStringLiteral("decision"))};
    }
    r.outcome = text(QStringLiteral("outcome"));
    bool ok = false;
    // The exit code is kept only if the text parses as an integer, so empty or missing text leaves
    // it unset.
    const int code = text(QStringLiteral("exit_code")).toInt(&ok);
    if (ok) r.exit_code = code;
    r.failing_line = text(QStringLiteral("failing_line"));
    r.log = text(QStringLiteral("log"));
    // later_label comes only from the subquery in Rows; a logged JSON line has no such column, so
    // there the unit label stays as written.
    if (const QString later = text(QStringLiteral("later_label")); !later.isEmpty()) r.unit_label = later;
    return r;
}

Journal_Row From_Record(const QSqlRecord& rec)
{
    // Columns the record lacks, and NULL values, both give empty text; extra columns such as pid
    // or journal_rowid are ignored.
    return From_Columns([&rec](const QString& name) {
        const int i = rec.indexOf(name);
        return i < 0 || rec.isNull(i) ? QString() : rec.value(i).toString();
    });
}

// Keys follow Journal_Columns, and NULL values appear as JSON null, not "".
QJsonObject Row_Object(const Journal_Row& r)
{
    QJsonObject o;
    const QVariantList values = Values(r);
    for (qsizetype i = 0; i < values.size(); ++i)
        o.insert(Journal_Columns()[i], values[i].isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue::fromVariant(values[i]));
    return o;
}

// A spreadsheet takes a field that begins with one of these for a formula
// (a label "=HYPERLINK(...)", a USB serial number a device chose): such a
// field is written as text, behind a quote mark.
bool Formula_Start(const QString& text)
{
    // The characters checked are = + - @, tab and carriage return; used only by Journal_Csv.
    return !text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.front());
}

QStringList Row_Texts(const Journal_Row& r)
{
    QStringList t;
    // NULL becomes empty text, and a set exit_code becomes its decimal text.
    for (const QVariant& v : Values(r)) t << (v.isNull() ? QString() : v.toString());
    return t;
}

}  // namespace

QStringList Journal_Row_Texts(const Journal_Row& row)
{
    return Row_Texts(row);
}

Journal_Row Journal_Row_From_Columns(const std::function<QString(const QString&)>& column)
{
    return From_Columns(column);
}

// Built once on first use; this order defines the SQL columns, Values, the JSON keys and the CSV
// header.
const QStringList& Journal_Columns()
{
    static const QStringList columns = [] {
        QStringList c{"attempt_id", "host", "start_utc", "end_utc", "port", "adapter_serial", "unit_label",
                      "package_version"};
        for (const char* prefix : kSlot_Prefix) {
            for (const char* field : {"model", "before", "after", "decision"})
                c << QLatin1String(prefix) + QLatin1String(field);
        }
        c << "outcome" << "exit_code" << "failing_line" << "log";
        return c;
    }();
    return columns;
}

QString Utc_Text(const QDateTime& at)
{
    // Fixed width at second precision with a trailing Z, so comparing these texts orders them by
    // time; Rows relies on this for its since filter.
    return at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

// The host and start time are taken when the entry is made; the package version comes from the
// version info read here.
TJournal_Entry::TJournal_Entry(QString run, QString unitLabel)
{
    row_.attempt_id = std::move(run);
    row_.unit_label = std::move(unitLabel);
    row_.host = QSysInfo::machineHostName();
    row_.start_utc = Utc_Text(QDateTime::currentDateTimeUtc());
    Read_Version_Info();
    row_.package_version = Version_Info[2];
}

// Each event is merged in by its "event" kind; events of other kinds change only attempt_id, and
// only when it is still empty.
void TJournal_Entry::Take(const QJsonObject& e)
{
    const QString kind = e.value(QStringLiteral("event")).toString();
    if (row_.attempt_id.isEmpty()) row_.attempt_id = e.value(QStringLiteral("run")).toString();
    if (kind == QStringLiteral("adapter")) {
        found_ = true;
        row_.port = e.value(QStringLiteral("port")).toString();
        // Text_Of accepts the serial as either a number or text.
        row_.adapter_serial = Text_Of(e.value(QStringLiteral("serial")));
    } else if (kind == QStringLiteral("versions")) {
        const QJsonArray processors = e.value(QStringLiteral("processors")).toArray();
        // Only the first three processors are taken; an empty model stays empty, and any other
        // model gets the fixed prefix.
        for (qsizetype i = 0; i < processors.size() && i < 3; ++i) {
            const QJsonObject p = processors[i].toObject();
            Journal_Processor& j = row_.processors[static_cast<std::size_t>(i)];
            const QString model = Text_Of(p.value(QStringLiteral("model")));
            j.model = model.isEmpty() ? QString() : QStringLiteral("KX") + model;
            j.before = Text_Of(p.value(QStringLiteral("version")));
            j.decision = p.value(QStringLiteral("decision")).toString();
        }
    } else if (kind == QStringLiteral("line")) {
        // A line changes as its step goes on; what counts is how it ends.
        lines_[e.value(QStringLiteral("index")).toInt()] = e.value(QStringLiteral("text")).toString();
    } else if (kind == QStringLiteral("result")) {
        // failing_line is the first line, in lines_'s order, that outcome::Is_Marked_Line accepts;
        // with none, it stays empty.
        for (const auto& [index, text] : lines_) {
            if (outcome::Is_Marked_Line(text)) {
                row_.failing_line = text;
                break;
            }
        }
        row_.end_utc = Utc_Text(QDateTime::currentDateTimeUtc());
        row_.outcome = e.value(QStringLiteral("outcome")).toString();
        row_.exit_code = e.value(QStringLiteral("exit_code")).toInt();
        row_.log = e.value(QStringLiteral("log")).toString();
        // The result's port is used only when no adapter event already gave one.
        if (row_.port.isEmpty()) row_.port = e.value(QStringLiteral("port")).toString();
        const QJsonArray versions = e.value(QStringLiteral("versions")).toArray();
        // "after" versions are matched to slots by position, like the "before" versions from the
        // versions event.
        for (qsizetype i = 0; i < versions.size() && i < 3; ++i)
            row_.processors[static_cast<std::size_t>(i)].after = Text_Of(versions[i].toObject().value(QStringLiteral("version")));
    }
}

QString TJournal::Default_Path()
{
    // Row_Waits_In_Log looks for this same file name beside the logs.
    return TRun_Log::Default_Folder() + QStringLiteral("/journal.sqlite");
}

// Adds and at once removes a connection that is never opened, so the SQLite driver is loaded
// without a connection left behind.
void TJournal::Load_Driver()
{
    const QString name = QStringLiteral("orvane-driver");
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    QSqlDatabase::removeDatabase(name);
}

// A UUID connection name lets several TJournal objects exist at once. If any step fails, open_
// stays false and error_ says why, and every query method then returns false or nullopt.
TJournal::TJournal(QString path) : path_(std::move(path)), connection_(QUuid::createUuid().toString())
{
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
        Fail(QStringLiteral("cannot make the folder of %1").arg(path_));
        return;
    }
    {
        // Scoped so this handle is gone before the destructor's removeDatabase, which expects no
        // handle to the connection to remain.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
        if (!db.isValid()) {
            Fail(QStringLiteral("SQLite is not available to Qt"));
            return;
        }
        db.setDatabaseName(path_);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusy_Timeout_Ms));
        if (!db.open()) {
            Fail(db.lastError().text());
            return;
        }
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // A file SQLite cannot read as a database fails here.
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        Fail(QStringLiteral("%1 is not a journal (%2)").arg(path_, q.lastError().text()));
        return;
    }
    schema_ = q.value(0).toInt();
    q.finish();
    // A journal of a newer schema is left exactly as it is.
    if (schema_ <= kSchema && !Make_Tables()) return;
    if (schema_ <= kSchema) Use_Wal();
    // These flags are also set for a newer journal, which may lack the tables; the forwarding
    // methods check them before use.
    hasLabels_ = Has_Table(kLabels);
    hasForwarded_ = Has_Table(kForwarded) && Has_Table(kForwarded_Labels);
    open_ = true;
}

bool TJournal::Has_Table(const QString& table)
{
    // Looks the name up in sqlite_master, so a view or index of that name does not count.
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    q.addBindValue(table);
    return q.exec() && q.next();
}

bool TJournal::Has_Column(const QString& table, const QString& column)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // Column 1 of each table_info row is the column's name.
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) return false;
    while (q.next())
        if (q.value(1).toString() == column) return true;
    return false;
}

bool TJournal::Make_Tables()
{
    // What this updater needs and an older one does not know: added beside
    // its tables, never in place of them, and without a new user_version,
    // so that an older updater still writes the journal.
    const auto complete = [this] {
        return schema_ == kSchema && Has_Table(kLabels) && Has_Column(kIn_Progress, QStringLiteral("pid_start")) &&
               Has_Table(kForwarded) && Has_Table(kForwarded_Labels);
    };
    // The usual case, everything present, needs no write lock.
    if (complete()) return true;
    // Made or completed in one transaction, so that two runs doing it at
    // once do it once.
    if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    // user_version is read again under the write lock, because another run may have made the
    // tables since the constructor read it; the waiting run then finds them made.
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        Fail(q.lastError().text());
        Exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    schema_ = q.value(0).toInt();
    q.finish();
    bool ok = true;
    // Only a fresh file (version 0) gets the base tables and its version set; each later addition
    // is made only when the version equals kSchema.
    if (schema_ == 0) {
        ok = Exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(kAttempts, Column_Sql())) &&
             Exec(QStringLiteral("CREATE TABLE %1 (%2, pid INTEGER)").arg(kIn_Progress, Column_Sql())) &&
             Exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchema));
        if (ok) schema_ = kSchema;
    }
    if (ok && schema_ == kSchema && !Has_Column(kIn_Progress, QStringLiteral("pid_start")))
        ok = Exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN pid_start TEXT").arg(kIn_Progress));
    if (ok && schema_ == kSchema && !Has_Table(kLabels))
        ok = Exec(QStringLiteral("CREATE TABLE %1 (attempt_id TEXT NOT NULL, label TEXT NOT NULL, given_utc TEXT)").arg(kLabels));
    if (ok && schema_ == kSchema && !Has_Table(kForwarded))
        ok = Exec(QStringLiteral("CREATE TABLE %1 (server_id TEXT NOT NULL, attempt_id TEXT NOT NULL, "
                                 "PRIMARY KEY (server_id, attempt_id))")
                      .arg(kForwarded));
    if (ok && schema_ == kSchema && !Has_Table(kForwarded_Labels))
        ok = Exec(QStringLiteral("CREATE TABLE %1 (server_id TEXT NOT NULL, attempt_id TEXT NOT NULL, label TEXT NOT NULL, "
                                 "given_utc TEXT, UNIQUE (server_id, attempt_id, label, given_utc))")
                      .arg(kForwarded_Labels));
    // error_ is saved first, because a failing ROLLBACK would overwrite it.
    if (!ok) {
        const QString why = error_;
        Exec(QStringLiteral("ROLLBACK"));
        return Fail(why);
    }
    // A failed COMMIT also returns false, with its own error in error_.
    return Exec(QStringLiteral("COMMIT"));
}

void TJournal::Use_Wal()
{
    // Readers never wait for a writer, nor a writer for readers. The switch
    // needs the journal to itself for a moment, and SQLite answers "locked"
    // at once rather than waiting while another run makes or writes it: it
    // is tried again within the busy time-out. A journal that stays in its
    // old mode is still written, only with readers and writers taking turns.
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // The pause goes 5, 10, 20, 40, 80, then 100 ms each time, and the loop stops before a pause
    // would take the total wait past kBusy_Timeout_Ms.
    QElapsedTimer waited;
    waited.start();
    for (int pause = 5;; pause = std::min(pause * 2, 100)) {
        // The current mode is checked first, so a journal already in WAL needs no switch.
        if (q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next() &&
            q.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0)
            return;
        q.finish();
        if (q.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && q.next() &&
            q.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0)
            return;
        q.finish();
        if (waited.elapsed() + pause > kBusy_Timeout_Ms) return;
        QThread::msleep(static_cast<unsigned long>(pause));
    }
}

TJournal::~TJournal()
{
    // Every query in this class is a local object, so none is left on the connection when it is
    // removed.
    QSqlDatabase::database(connection_, false).close();
    QSqlDatabase::removeDatabase(connection_);
}

namespace {

// What a journal a newer updater made gets from this one: reading goes on,
// writing and forwarding stop.
QString Newer_Not_Written()
{
    return QStringLiteral("the journal was made by a newer updater; it is not written");
}

QString Newer_Not_Forwarded()
{
    return QStringLiteral("the journal was made by a newer updater; this one does not forward it");
}

}  // namespace

// Always false, so callers can write return Fail(...).
bool TJournal::Fail(const QString& why)
{
    error_ = why;
    return false;
}

bool TJournal::Exec(const QString& sql)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // The message keeps the statement's first two words, for example "BEGIN IMMEDIATE: " followed
    // by SQLite's text.
    if (!q.exec(sql)) return Fail(QStringLiteral("%1: %2").arg(sql.section(QLatin1Char(' '), 0, 1), q.lastError().text()));
    return true;
}

// extra adds columns after the row's own columns. replace gives INSERT OR REPLACE, which lets a
// repeated mark for the same attempt overwrite the old one. Values are bound; table and column
// names are written into the SQL.
bool TJournal::Insert(const QString& table, const Journal_Row& row, const QVariantMap& extra, bool replace)
{
    QStringList names = Journal_Columns();
    QVariantList values = Values(row);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        names << it.key();
        values << it.value();
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("INSERT %1INTO %2 (%3) VALUES (%4)")
                  .arg(replace ? QStringLiteral("OR REPLACE ") : QString(), table, names.join(QLatin1Char(',')),
                       QStringList(names.size(), QStringLiteral("?")).join(QLatin1Char(','))));
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) return Fail(q.lastError().text());
    return true;
}

bool TJournal::Append(const Journal_Row& row)
{
    if (!open_) return false;
    if (schema_ > kSchema) return Fail(Newer_Not_Written());
    // The insert and the removal of the mark share one transaction, so either both happen or
    // neither. A second row with the same attempt_id breaks the primary key and rolls back.
    if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    QSqlQuery remove(QSqlDatabase::database(connection_, false));
    remove.prepare(QStringLiteral("DELETE FROM %1 WHERE attempt_id = ?").arg(kIn_Progress));
    remove.addBindValue(row.attempt_id);
    if (!Insert(kAttempts, row, {}) || !remove.exec()) {
        // If the delete failed, its error is used; otherwise error_ already holds the insert's
        // error.
        if (remove.lastError().isValid()) error_ = remove.lastError().text();
        const QString why = error_;
        Exec(QStringLiteral("ROLLBACK"));
        return Fail(why);
    }
    return Exec(QStringLiteral("COMMIT"));
}

bool TJournal::Append_Unless_Present(const Journal_Row& row)
{
    if (Append(row)) return true;
    // The error is saved before Has_Row, which may overwrite it; if Has_Row cannot tell, the first
    // error is returned.
    const QString why = error_;
    const std::optional<bool> there = Has_Row(row.attempt_id);
    if (there && *there) {
        // The run's own row: its mark, if any, is gone with it.
        error_.clear();
        return true;
    }
    return Fail(why);
}

std::optional<bool> TJournal::Has_Row(const QString& attemptId)
{
    return Has_Attempt(kAttempts, attemptId);
}

std::optional<bool> TJournal::Has_Attempt(const QString& table, const QString& attemptId)
{
    // nullopt means "cannot tell" (closed journal or failed query), which is kept apart from
    // false.
    if (!open_) return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT 1 FROM %1 WHERE attempt_id = ?").arg(table));
    q.addBindValue(attemptId);
    if (!q.exec()) {
        Fail(q.lastError().text());
        return std::nullopt;
    }
    return q.next();
}

bool TJournal::Add_Label(const QString& attemptId, const QString& label)
{
    if (!open_) return false;
    if (schema_ > kSchema) return Fail(Newer_Not_Written());
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // Labels are only ever added, so an attempt can have several; Rows uses the newest by rowid.
    q.prepare(QStringLiteral("INSERT INTO %1 (attempt_id, label, given_utc) VALUES (?, ?, ?)").arg(kLabels));
    q.addBindValue(attemptId);
    q.addBindValue(label);
    q.addBindValue(Utc_Text(QDateTime::currentDateTimeUtc()));
    if (!q.exec()) return Fail(q.lastError().text());
    return true;
}

bool TJournal::Mark_In_Progress(const Journal_Row& row, qint64 pid)
{
    if (!open_) return false;
    if (schema_ > kSchema) return Fail(Newer_Not_Written());
    QVariantMap process{{QStringLiteral("pid"), pid}};
    // Told apart from a later process given the same number; an older
    // updater's journal gains the column when this one first opens it.
    if (const std::string tag = platform::Process_Start_Tag(pid); !tag.empty())
        process.insert(QStringLiteral("pid_start"), QString::fromStdString(tag));
    // Needs the pid_start column, which Make_Tables adds; without a tag the column stays NULL.
    return Insert(kIn_Progress, row, process, true);
}

std::optional<int> TJournal::Close_Interrupted()
{
    if (!open_ || schema_ > kSchema) return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // Only marks from this host are checked, since a process id only means something on its own
    // machine.
    q.prepare(QStringLiteral("SELECT * FROM %1 WHERE host = ?").arg(kIn_Progress));
    q.addBindValue(QSysInfo::machineHostName());
    if (!q.exec()) {
        Fail(q.lastError().text());
        return std::nullopt;
    }
    std::vector<Journal_Row> gone;
    while (q.next()) {
        const qint64 pid = q.record().value(QStringLiteral("pid")).toLongLong();
        const std::string tag = q.record().value(QStringLiteral("pid_start")).toString().toStdString();
        // A mark is kept while its process, identified by pid and start tag, is still reported
        // running.
        if (!platform::Process_Still_Running(pid, tag)) gone.push_back(From_Record(q.record()));
    }
    // All stale marks are read and the read is finished before any write transaction starts.
    q.finish();
    // Another station may close the same mark at the same moment: its row
    // is then there already, and this one is refused for its identifier.
    int written = 0;
    for (Journal_Row& r : gone) {
        r.outcome = QStringLiteral("interrupted");
        // A row that fails to be written is not counted and does not stop the rest; one already
        // present counts as written.
        if (Append_Unless_Present(r)) ++written;
    }
    return written;
}

std::optional<int> TJournal::Bring_Back_Logged_Rows(const QString& folder)
{
    if (!open_ || schema_ > kSchema) return std::nullopt;
    int written = 0;
    const QFileInfoList logs = QDir(folder).entryInfoList({QStringLiteral("*.log")}, QDir::Files);
    for (const QFileInfo& log : logs) {
        // Files matching *.log that TRun_Log does not accept as run logs are skipped.
        if (!TRun_Log::Is_Log_Name(log.fileName())) continue;
        const std::optional<Journal_Row> row = Waiting_Row_In_Log(log.filePath());
        if (!row) continue;
        const std::optional<bool> there = Has_Row(row->attempt_id);
        if (!there) return std::nullopt;
        if (*there) continue;
        // The first failure ends the scan with nullopt; rows already written stay written.
        if (!Append_Unless_Present(*row)) return std::nullopt;
        ++written;
    }
    return written;
}

std::optional<Journal_Row> Waiting_Row_In_Log(const QString& path)
{
    // The row is the log's last line of its kind; a run's last lines are
    // short, so the end of the file holds it.
    constexpr qint64 kTail = 16 * 1024;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // Only the last 16 KiB is read, so the first line read may be cut short; lines are searched
    // from the end.
    if (f.size() > kTail) f.seek(f.size() - kTail);
    const QString tail = QString::fromUtf8(f.readAll());
    const QStringList lines = tail.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        // Each line: its time from the run's start, then the text.
        const QString text = it->trimmed().section(QLatin1Char(' '), 1);
        // A written row line found before any waiting line means the row reached the journal, so
        // nothing waits.
        if (text.startsWith(kLogged_Row)) return std::nullopt;
        if (text.startsWith(kLogged_Row_Waiting)) return Journal_Row_From_Json(text.mid(kLogged_Row_Waiting.size()));
    }
    return std::nullopt;
}

bool Row_Waits_In_Log(const QString& path)
{
    const std::optional<Journal_Row> row = Waiting_Row_In_Log(path);
    if (!row) return false;
    // The journal lives beside the logs.
    TJournal journal(QFileInfo(path).absolutePath() + QStringLiteral("/journal.sqlite"));
    const std::optional<bool> there = journal.Has_Row(row->attempt_id);
    // A journal that cannot be opened or queried also counts as waiting, so a row is treated as
    // safe only when the journal confirms it.
    return !there || !*there;
}

std::optional<std::vector<Journal_Row>> TJournal::Rows(const QString& since)
{
    if (!open_) return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // A label given after the row was written is the unit's label.
    const QString later = hasLabels_ ? QStringLiteral(", (SELECT l.label FROM %1 l WHERE l.attempt_id = a.attempt_id "
                                                      "ORDER BY l.rowid DESC LIMIT 1) AS later_label")
                                           .arg(kLabels)
                                     : QString();
    // Without a day every row, one without its start time too.
    q.prepare(QStringLiteral("SELECT a.*%1 FROM %2 a WHERE ? = '' OR a.start_utc >= ? ORDER BY a.rowid").arg(later, kAttempts));
    // A null QString can be bound as SQL NULL, and "NULL = ''" is not true, which would drop every
    // row.
    const QString day = since.isEmpty() ? QStringLiteral("") : since;  // never NULL
    q.addBindValue(day);
    q.addBindValue(day);
    if (!q.exec()) {
        Fail(q.lastError().text());
        return std::nullopt;
    }
    std::vector<Journal_Row> rows;
    while (q.next()) rows.push_back(From_Record(q.record()));
    return rows;
}

std::optional<std::vector<Journal_Row>> TJournal::Unforwarded_Rows(const QString& serverId, int limit, qint64 after,
                                                                   qint64* last)
{
    if (!open_) return std::nullopt;
    if (!hasForwarded_) {
        Fail(Newer_Not_Forwarded());
        return std::nullopt;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // Paged by rowid: pass 0 at first, then the *last of the previous page, so each call continues
    // after the rows already read.
    q.prepare(QStringLiteral("SELECT a.rowid AS journal_rowid, a.* FROM %1 a WHERE a.rowid > ? AND NOT EXISTS (SELECT 1 FROM %2 f "
                             "WHERE f.server_id = ? AND f.attempt_id = a.attempt_id) ORDER BY a.rowid LIMIT ?")
                  .arg(kAttempts, kForwarded));
    q.addBindValue(after);
    q.addBindValue(serverId);
    q.addBindValue(limit);
    if (!q.exec()) {
        Fail(q.lastError().text());
        return std::nullopt;
    }
    std::vector<Journal_Row> rows;
    while (q.next()) {
        rows.push_back(From_Record(q.record()));
        // Column 0 is the journal_rowid alias; after the loop *last holds the last row's rowid,
        // and it is left unchanged when no row is found.
        if (last != nullptr) *last = q.value(0).toLongLong();
    }
    return rows;
}

std::optional<std::vector<Journal_Label>> TJournal::Unforwarded_Labels(const QString& serverId, int limit, qint64 after,
                                                                       qint64* last)
{
    if (!open_) return std::nullopt;
    if (!hasForwarded_ || !hasLabels_) {
        Fail(Newer_Not_Forwarded());
        return std::nullopt;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // All four fields must match a forwarded entry; "IS" makes a NULL given time match a NULL.
    q.prepare(QStringLiteral("SELECT l.attempt_id, l.label, l.given_utc, l.rowid FROM %1 l WHERE l.rowid > ? AND NOT EXISTS "
                             "(SELECT 1 FROM %2 f WHERE f.server_id = ? AND f.attempt_id = l.attempt_id AND f.label = "
                             "l.label AND f.given_utc IS l.given_utc) ORDER BY l.rowid LIMIT ?")
                  .arg(kLabels, kForwarded_Labels));
    q.addBindValue(after);
    q.addBindValue(serverId);
    q.addBindValue(limit);
    if (!q.exec()) {
        Fail(q.lastError().text());
        return std::nullopt;
    }
    std::vector<Journal_Label> labels;
    while (q.next()) {
        labels.push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
        if (last != nullptr) *last = q.value(3).toLongLong();
    }
    return labels;
}

bool TJournal::Mark_Forwarded(const QString& serverId, const QStringList& attemptIds)
{
    if (!open_) return false;
    if (!hasForwarded_) return Fail(Newer_Not_Written());
    if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // OR IGNORE makes marking the same rows again harmless, for example a batch sent again after a
    // pass was ended before it marked it. All ids are marked in one transaction, or none are.
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO %1 (server_id, attempt_id) VALUES (?, ?)").arg(kForwarded));
    for (const QString& id : attemptIds) {
        q.addBindValue(serverId);
        q.addBindValue(id);
        if (!q.exec()) {
            const QString why = q.lastError().text();
            Exec(QStringLiteral("ROLLBACK"));
            return Fail(why);
        }
    }
    return Exec(QStringLiteral("COMMIT"));
}

bool TJournal::Mark_Labels_Forwarded(const QString& serverId, const std::vector<Journal_Label>& labels)
{
    if (!open_) return false;
    if (!hasForwarded_) return Fail(Newer_Not_Written());
    if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO %1 (server_id, attempt_id, label, given_utc) VALUES (?, ?, ?, ?)")
                  .arg(kForwarded_Labels));
    for (const Journal_Label& l : labels) {
        q.addBindValue(serverId);
        q.addBindValue(l.attempt_id);
        q.addBindValue(l.label);
        // An empty given time is stored as NULL, which Unforwarded_Labels matches with IS.
        q.addBindValue(Or_Null(l.given_utc));
        if (!q.exec()) {
            const QString why = q.lastError().text();
            Exec(QStringLiteral("ROLLBACK"));
            return Fail(why);
        }
    }
    return Exec(QStringLiteral("COMMIT"));
}

std::optional<int> TJournal::Unforwarded_Count(const QString& serverId)
{
    if (!open_) return std::nullopt;
    if (!hasForwarded_) {
        Fail(Newer_Not_Forwarded());
        return std::nullopt;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // An empty serverId counts the rows that no server has, as forward_unavailable.cpp asks with
    // {}; a server id counts the rows that server lacks.
    q.prepare(QStringLiteral("SELECT count(*) FROM %1 a WHERE NOT EXISTS (SELECT 1 FROM %2 f WHERE "
                             "(? = '' OR f.server_id = ?) AND f.attempt_id = a.attempt_id)")
                  .arg(kAttempts, kForwarded));
    const QString id = serverId.isEmpty() ? QStringLiteral("") : serverId;  // never NULL
    q.addBindValue(id);
    q.addBindValue(id);
    if (!q.exec() || !q.next()) {
        Fail(q.lastError().text());
        return std::nullopt;
    }
    return q.value(0).toInt();
}

std::optional<bool> TJournal::Was_Forwarded(const QString& attemptId)
{
    if (!open_) return std::nullopt;
    // Without the table, "not forwarded" is certain, so false is returned rather than nullopt.
    if (!hasForwarded_) return false;  // no server has ever been given a row
    // True when any server has the row.
    return Has_Attempt(kForwarded, attemptId);
}

QString Journal_Csv(const std::vector<Journal_Row>& rows)
{
    // A field is quoted only when it holds a comma, a quote or a line break, and inner quotes are
    // doubled.
    const auto field = [](const QString& text) {
        if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
            !text.contains(QLatin1Char('\r')))
            return text;
        return QLatin1Char('"') + QString(text).replace(QStringLiteral("\""), QStringLiteral("\"\"")) + QLatin1Char('"');
    };
    const qsizetype numeric = Journal_Columns().indexOf(QStringLiteral("exit_code"));
    QString out = Journal_Columns().join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const Journal_Row& r : rows) {
        QStringList fields;
        for (const QString& t : Row_Texts(r))
            fields << field(fields.size() != numeric && Formula_Start(t) ? QLatin1Char('\'') + t : t);
        // Each record, the header included, ends with CRLF.
        out += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return out;
}

QString Journal_Json_Lines(const std::vector<Journal_Row>& rows)
{
    QString out;
    // Compact JSON, one row per line, each line ending in a newline.
    for (const Journal_Row& r : rows) out += Journal_Json_Line(r) + QLatin1Char('\n');
    return out;
}

QString Journal_Json_Line(const Journal_Row& row)
{
    return QString::fromUtf8(QJsonDocument(Row_Object(row)).toJson(QJsonDocument::Compact));
}

std::optional<Journal_Row> Journal_Row_From_Json(const QString& line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    // Text_Of turns numbers into text, so a numeric exit_code such as 3 reads back as 3.
    const Journal_Row row = From_Columns([&o](const QString& name) { return Text_Of(o.value(name)); });
    // A line that is not a JSON object, or that has no attempt_id, gives no row.
    if (row.attempt_id.isEmpty()) return std::nullopt;
    return row;
}

QString Journal_Text(const std::vector<Journal_Row>& rows)
{
    static const char* const names[] = {"CPU-1", "CPU-2", "HMI"};
    QString out;
    for (const Journal_Row& r : rows) {
        // Each row gives one line: start time, port, the label in brackets if any, the outcome and
        // the exit code if set, then each slot with a model, and the failing line last.
        QString line = r.start_utc + QLatin1Char(' ') + r.port;
        if (!r.unit_label.isEmpty()) line += QStringLiteral(" [%1]").arg(r.unit_label);
        line += QStringLiteral(": ") + r.outcome;
        if (r.exit_code) line += QStringLiteral(" (exit code %1)").arg(*r.exit_code);
        for (std::size_t i = 0; i < 3; ++i) {
            const Journal_Processor& p = r.processors[i];
            if (p.model.isEmpty()) continue;
            // An unknown before-version shows as "?", and an arrow with the after-version is added
            // only when it is set and differs.
            line += QStringLiteral("; %1 %2 %3").arg(QLatin1String(names[i]), p.model, p.before.isEmpty() ? QStringLiteral("?") : p.before);
            if (!p.after.isEmpty() && p.after != p.before) line += QStringLiteral(" -> ") + p.after;
        }
        if (!r.failing_line.isEmpty()) line += QStringLiteral("; ") + r.failing_line;
        out += line + QLatin1Char('\n');
    }
    return out;
}

}  // namespace records
