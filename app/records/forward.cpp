/*
 * Forwards the local journal to a PostgreSQL server and reads the server's rows back, using
 * libpq's asynchronous connect and send calls so that each stage stops at a deadline. TServer owns
 * one connection: Connect drives the handshake through Wait_Socket, and Exec sends one
 * parameterised statement and gathers its results. Both record an error text, a SQLSTATE, and
 * whether the failure was the server's refusal or a lost connection. Forward_Pass checks the
 * connection string, connects, and reads the record's facts with Read_Facts. It then sends
 * attempts, then labels, in batches, and marks each batch in the journal only after the server's
 * statement succeeded. Server_Rows makes the same checks and reads every stored row back.
 */
#include "app/records/forward.h"

#include <libpq-fe.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace records {
namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr release a result with PQclear on whichever path Exec or its callers return.
struct Result_Free {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, Result_Free>;

// Frees the whole option array that PQconninfoParse returned, terminator included.
struct Options_Free {
    void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Parsed_Options = std::unique_ptr<PQconninfoOption, Options_Free>;

// Splits a connection string into libpq's options without connecting. On failure it writes libpq's
// message, or "out of memory" when libpq gave none, into why if why is given.
Parsed_Options Parse(const QString& conninfo, QString* why)
{
    char* error = nullptr;
    // The temporary QByteArray lives until the end of the full expression, so constData stays
    // valid for the whole call.
    Parsed_Options options(PQconninfoParse(conninfo.toUtf8().constData(), &error));
    if (!options) {
        if (why != nullptr) *why = error != nullptr ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
        PQfreemem(error);
    }
    return options;
}

// libpq's texts run over several lines ("FATAL: ...\nDETAIL: ..."): one line.
QString One_Line(const char* text)
{
    // For example "FATAL: no such role\nDETAIL: x" becomes "FATAL: no such role; DETAIL: x". A
    // null text gives an empty string.
    QStringList parts;
    for (const QString& line : QString::fromUtf8(text != nullptr ? text : "").split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!line.trimmed().isEmpty()) parts << line.trimmed();
    return parts.join(QStringLiteral("; "));
}

// Waits until the socket can be read or written, or the deadline passes.
bool Wait_Socket(int socket, bool forWrite, Clock::time_point deadline)
{
    // Whole milliseconds remaining, truncated, so 0.4 ms left counts as none. A passed deadline or
    // PQsocket's -1 returns false without waiting, and callers treat that as no answer.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || socket < 0) return false;
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
    return WSAPoll(&p, 1, static_cast<INT>(left)) > 0;
#else
    pollfd p{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = 0;
    // A poll interrupted by a signal is retried rather than reported as a time-out.
    do {
        n = ::poll(&p, 1, static_cast<int>(left));
    } while (n < 0 && errno == EINTR);
    return n > 0;
#endif
}

// One connection to the server, closed on every path.
class TServer {
public:
    TServer() = default;
    // PQconnectStartParams returns a connection object even when it fails, so the destructor
    // finishes it after a failed Connect too.
    ~TServer()
    {
        if (conn_ != nullptr) PQfinish(conn_);
    }
    // Copying is forbidden because two copies would each PQfinish the same connection.
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // Connects within the time-out; false with Error() and whether the
    // server itself said no (Refused()).
    bool Connect(const QString& conninfo, std::chrono::milliseconds timeout)
    {
        QString why;
        const Parsed_Options parsed = Parse(conninfo, &why);
        // A string libpq cannot parse needs a person to fix it, so it counts as refused.
        if (!parsed) return Fail(why, true);
        std::vector<std::string> keys;
        std::vector<std::string> values;
        // Only options given a value are passed on; the array ends at the entry whose keyword is
        // null.
        for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
            if (o->val == nullptr) continue;
            keys.emplace_back(o->keyword);
            values.emplace_back(o->val);
        }
        // Appended after the string's own options; libpq uses a fallback application name only
        // when the string sets no application_name.
        keys.emplace_back("fallback_application_name");
        values.emplace_back("orvane-updater");
        // These pointers stay valid because keys and values are not changed after this point; the
        // trailing nulls end libpq's arrays.
        std::vector<const char*> k;
        std::vector<const char*> v;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            k.push_back(keys[i].c_str());
            v.push_back(values[i].c_str());
        }
        k.push_back(nullptr);
        v.push_back(nullptr);
        const Clock::time_point deadline = Clock::now() + timeout;
        conn_ = PQconnectStartParams(k.data(), v.data(), 0);
        if (conn_ == nullptr) return Fail(QStringLiteral("out of memory"), false);
        // libpq requires the first wait after PQconnectStartParams to be for writing, as if the
        // last poll had asked for it.
        PostgresPollingStatusType state = PGRES_POLLING_WRITING;
        // Each turn waits on the socket in the direction the last poll asked for, then polls
        // again. A bad status or PGRES_POLLING_FAILED falls through to Connect_Failed.
        while (PQstatus(conn_) != CONNECTION_BAD) {
            if (state == PGRES_POLLING_OK) {
                // Non-blocking mode keeps PQsendQueryParams and PQflush in Exec from blocking past
                // the deadline.
                PQsetnonblocking(conn_, 1);
                return true;
            }
            if (state == PGRES_POLLING_FAILED) break;
            // The message shows whole seconds: 15000 ms gives "15 s" and 500 ms gives "0 s". A
            // time-out is not a refusal, so the pass reports Waiting.
            if (!Wait_Socket(PQsocket(conn_), state == PGRES_POLLING_WRITING, deadline))
                return Fail(QStringLiteral("no answer within %1 s").arg(timeout.count() / 1000), false);
            state = PQconnectPoll(conn_);
        }
        return Connect_Failed();
    }

    // Runs one statement (text parameters, an empty one NULL) within the
    // time-out; null with Error() on a failure of the statement or the
    // connection.
    Result Exec(const QString& sql, const QStringList& params, std::chrono::milliseconds timeout)
    {
        // The reserve keeps the vector from reallocating while values collects pointers into its
        // elements.
        std::vector<QByteArray> bytes;
        bytes.reserve(static_cast<std::size_t>(params.size()));
        std::vector<const char*> values;
        for (const QString& p : params) {
            bytes.push_back(p.toUtf8());
            // An empty parameter is sent as SQL NULL, so an empty text can never reach the server
            // as ''. Server_Rows relies on this when since is empty.
            values.push_back(p.isEmpty() ? nullptr : bytes.back().constData());
        }
        const Clock::time_point deadline = Clock::now() + timeout;
        // Null types and formats let the server infer each parameter's type from text.
        if (PQsendQueryParams(conn_, sql.toUtf8().constData(), static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0) == 0)
            return Lost();
        // In non-blocking mode PQflush returns 1 while data remains queued. Input is consumed
        // while waiting to write, as libpq asks, so that a server sending data cannot stall the
        // flush.
        for (;;) {
            const int flushed = PQflush(conn_);
            if (flushed < 0) return Lost();
            if (flushed == 0) break;
            if (!Wait_Socket(PQsocket(conn_), true, deadline)) return Silent(timeout);
            if (PQconsumeInput(conn_) == 0) return Lost();
        }
        // Every result is drained until PQgetResult returns null, which leaves the connection
        // ready for the next statement.
        Result first;
        for (;;) {
            // Waits for the socket to become readable until libpq holds a whole result, each wait
            // bounded by the same deadline.
            while (PQisBusy(conn_) != 0) {
                if (!Wait_Socket(PQsocket(conn_), false, deadline)) return Silent(timeout);
                if (PQconsumeInput(conn_) == 0) return Lost();
            }
            Result r(PQgetResult(conn_));
            if (!r) break;
            // A later error (the commit's) outweighs an earlier success.
            const ExecStatusType s = PQresultStatus(r.get());
            if (!first || (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)) first = std::move(r);
        }
        // A statement that produced no result at all is treated as a lost connection.
        if (!first) return Lost();
        const ExecStatusType s = PQresultStatus(first.get());
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
            // The SQLSTATE is kept for callers; Read_Facts tells a missing table and missing
            // rights apart by it.
            const char* state = PQresultErrorField(first.get(), PG_DIAG_SQLSTATE);
            sqlState_ = QString::fromLatin1(state != nullptr ? state : "");
            error_ = One_Line(PQresultErrorMessage(first.get()));
            // A statement error on a healthy connection is the server's refusal; if the connection
            // also went bad, it counts as lost.
            lost_ = PQstatus(conn_) == CONNECTION_BAD;
            return nullptr;
        }
        return first;
    }

    // The text of the latest failure of Connect or Exec.
    const QString& Error() const { return error_; }
    // The server said no (its own error, not the network's).
    bool Refused() const { return refused_; }
    // The connection broke (as opposed to the statement being refused).
    bool Connection_Lost() const { return lost_; }
    const QString& Sql_State() const { return sqlState_; }

private:
    // Returns false so that Connect can end with return Fail(...).
    bool Fail(const QString& why, bool refused)
    {
        error_ = why;
        refused_ = refused;
        return false;
    }

    // Classifies a failed connect. Refusals wait for a person, while other failures leave the pass
    // Waiting to retry.
    bool Connect_Failed()
    {
        const QString text = One_Line(PQerrorMessage(conn_));
        // A missing password is always a refusal, whatever the message says.
        if (PQconnectionNeedsPassword(conn_) != 0)
            return Fail(QStringLiteral("the server asks for a password and none is given: put it in ~/.pgpass (or the "
                                       "file PGPASSFILE names, or the service file)"),
                        true);
        // A server that is starting or stopping, or full, is there later; a
        // server that answers with its own refusal (a password, a role, a
        // database, pg_hba) or a certificate that does not check out needs
        // a person.
        static const char* const kTransient[] = {"starting up", "shutting down", "too many clients", "in recovery"};
        static const char* const kRefusal[] = {"FATAL", "certificate", "does not support SSL", "password"};
        bool refused = false;
        // A refusal word marks the failure refused, and any transient word then clears that.
        // "FATAL: the database system is starting up" waits, while "FATAL: password authentication
        // failed" stays refused.
        for (const char* word : kRefusal) refused = refused || text.contains(QLatin1String(word));
        for (const char* word : kTransient) refused = refused && !text.contains(QLatin1String(word));
        return Fail(text, refused);
    }

    // Uses libpq's own connection message, or a fixed text when that is empty, and always marks
    // the connection lost.
    Result Lost()
    {
        error_ = One_Line(PQerrorMessage(conn_));
        if (error_.isEmpty()) error_ = QStringLiteral("the connection was lost");
        lost_ = true;
        return nullptr;
    }

    // A silent server counts as a lost connection, so Forward_Pass reports Waiting rather than
    // Refused.
    Result Silent(std::chrono::milliseconds timeout)
    {
        error_ = QStringLiteral("no answer within %1 s").arg(timeout.count() / 1000);
        lost_ = true;
        return nullptr;
    }

    // Null until Connect. In this file Exec runs only after Connect has succeeded.
    PGconn* conn_ = nullptr;
    QString error_;
    QString sqlState_;
    bool refused_ = false;
    bool lost_ = false;
};

// The values of the record's key/value rows. A key the table lacks leaves 0 or an empty string.
struct Record_Facts {
    QString databaseId;
    int schema = 0;
    int minWriter = 0;
};

// Reads the server record's facts; nullopt with the reason in `why`.
std::optional<Record_Facts> Read_Facts(TServer& server, std::chrono::milliseconds timeout, QString* why, bool* refused)
{
    const Result r = server.Exec(QStringLiteral("SELECT key, value FROM orvane_meta"), {}, timeout);
    if (!r) {
        *refused = !server.Connection_Lost();
        // 42P01 is PostgreSQL's undefined_table and 42501 its insufficient_privilege.
        if (server.Sql_State() == QStringLiteral("42P01"))
            *why = QStringLiteral("the server has no Orvane record: an administrator applies %1 to it").arg(kServer_Sql_File);
        else if (server.Sql_State() == QStringLiteral("42501"))
            *why = QStringLiteral("the server does not let this role read the record: grant it orvane_station (%1)").arg(server.Error());
        else
            *why = server.Error();
        return std::nullopt;
    }
    Record_Facts facts;
    // Unknown keys are ignored and a repeated key keeps its last value. A non-numeric schema reads
    // as 0 and fails the check below.
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const QString key = QString::fromUtf8(PQgetvalue(r.get(), i, 0));
        const QString value = QString::fromUtf8(PQgetvalue(r.get(), i, 1));
        if (key == QStringLiteral("database_id")) facts.databaseId = value;
        if (key == QStringLiteral("schema")) facts.schema = value.toInt();
        if (key == QStringLiteral("min_writer")) facts.minWriter = value.toInt();
    }
    *refused = true;
    if (facts.databaseId.isEmpty() || facts.schema <= 0) {
        *why = QStringLiteral("the server's Orvane record is incomplete (no schema or database identifier): an "
                              "administrator applies %1 to it again").arg(kServer_Sql_File);
        return std::nullopt;
    }
    return facts;
}

// Numbers the placeholders row after row, one per journal column. With 3 columns and 2 rows the
// values are "($1,$2,$3),($4,$5,$6)". Forward_Pass appends each row's texts in the same row order.
QString Attempts_Insert(std::size_t rows)
{
    const QStringList& columns = Journal_Columns();
    QStringList tuples;
    int n = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        QStringList marks;
        for (qsizetype c = 0; c < columns.size(); ++c) marks << QStringLiteral("$%1").arg(++n);
        tuples << QLatin1Char('(') + marks.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    return QStringLiteral("INSERT INTO attempts (%1) VALUES %2 ON CONFLICT (attempt_id) DO NOTHING")
        .arg(columns.join(QLatin1Char(',')), tuples.join(QLatin1Char(',')));
}

// With 2 labels this gives "($1,$2,$3),($4,$5,$6)". ON CONFLICT DO NOTHING without a target skips
// a label that collides with any unique constraint.
QString Labels_Insert(std::size_t labels)
{
    QStringList tuples;
    for (std::size_t i = 0; i < labels; ++i)
        tuples << QStringLiteral("($%1,$%2,$%3)").arg(3 * i + 1).arg(3 * i + 2).arg(3 * i + 3);
    return QStringLiteral("INSERT INTO labels (attempt_id, label, given_utc) VALUES %1 ON CONFLICT DO NOTHING")
        .arg(tuples.join(QLatin1Char(',')));
}

}  // namespace

// Empty or whitespace-only strings, unparseable strings and strings with a non-empty password are
// rejected; an empty password value passes.
QString Server_Problem(const QString& conninfo)
{
    if (conninfo.trimmed().isEmpty()) return QStringLiteral("the journal server's connection string is empty");
    QString why;
    const Parsed_Options parsed = Parse(conninfo, &why);
    if (!parsed) return QStringLiteral("the journal server's connection string is not understood (%1)").arg(why);
    for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
        if (qstrcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0')
            return QStringLiteral("the journal server's connection string carries a password: put the password in "
                                  "~/.pgpass (or the file PGPASSFILE names, or the service file) instead");
    }
    return {};
}

// Only the string's own options are read; the service file and environment are not consulted.
// "service=plant user=u" gives "service=plant u@(default host)", and "service=plant" alone gives
// "service=plant".
QString Server_Name(const QString& conninfo)
{
    const Parsed_Options parsed = Parse(conninfo, nullptr);
    if (!parsed) return QStringLiteral("(a connection string that is not understood)");
    QString service, user, host, port, dbname;
    for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        const QString value = QString::fromUtf8(o->val);
        if (qstrcmp(o->keyword, "service") == 0) service = value;
        else if (qstrcmp(o->keyword, "user") == 0) user = value;
        else if (qstrcmp(o->keyword, "host") == 0 || (host.isEmpty() && qstrcmp(o->keyword, "hostaddr") == 0)) host = value;
        else if (qstrcmp(o->keyword, "port") == 0) port = value;
        else if (qstrcmp(o->keyword, "dbname") == 0) dbname = value;
    }
    QString name = user.isEmpty() ? QString() : user + QLatin1Char('@');
    name += host.isEmpty() ? QStringLiteral("(default host)") : host;
    if (!port.isEmpty()) name += QLatin1Char(':') + port;
    if (!dbname.isEmpty()) name += QLatin1Char('/') + dbname;
    if (!service.isEmpty()) name = QStringLiteral("service=%1").arg(service) + (user.isEmpty() && host.isEmpty() ? QString() : QLatin1Char(' ') + name);
    return name;
}

Forward_Result Forward_Pass(TJournal& journal, const Forward_Settings& s)
{
    Forward_Result r;
    // Sets waiting to the journal's count for this server, or -1 when the journal cannot tell.
    // Before the server's identifier is known, the count is taken for an empty identifier.
    const auto count = [&journal, &r](const QString& serverId) {
        const std::optional<int> n = journal.Unforwarded_Count(serverId);
        r.waiting = n ? *n : -1;
    };
    if (!journal.Is_Open()) {
        r.status = Forward_Status::No_Journal;
        r.message = QStringLiteral("cannot read the journal (%1)").arg(journal.Error());
        return r;
    }
    const QString name = Server_Name(s.conninfo);
    const auto stop = [&](Forward_Status status, const QString& why, const QString& serverId) {
        r.status = status;
        r.message = why;
        count(serverId);
        return r;
    };
    // Checked before connecting, so a string carrying a password is never handed to libpq's
    // connect.
    if (const QString problem = Server_Problem(s.conninfo); !problem.isEmpty())
        return stop(Forward_Status::Refused, problem, {});
    TServer server;
    if (!server.Connect(s.conninfo, s.timeout)) {
        return server.Refused()
                   ? stop(Forward_Status::Refused, QStringLiteral("the journal server %1 refused us: %2").arg(name, server.Error()), {})
                   : stop(Forward_Status::Waiting,
                          QStringLiteral("the journal server %1 cannot be reached: %2").arg(name, server.Error()), {});
    }
    QString why;
    bool refused = false;
    const std::optional<Record_Facts> facts = Read_Facts(server, s.timeout, &why, &refused);
    if (!facts)
        return stop(refused ? Forward_Status::Refused : Forward_Status::Waiting,
                    QStringLiteral("the journal server %1: %2").arg(name, why), {});
    // If a server's min_writer is 2 and kServer_Writer is 1, the pass is refused before any row is
    // sent.
    if (facts->minWriter > kServer_Writer)
        return stop(Forward_Status::Refused,
                    QStringLiteral("the journal server %1 keeps a newer record (schema %2) that needs a newer updater; "
                                   "nothing was sent to it")
                        .arg(name)
                        .arg(facts->schema),
                    {});
    r.reached = true;
    // The journal tracks forwarding per server database identifier, so a server with a different
    // identifier is sent everything again.
    const QString& id = facts->databaseId;
    // A broken connection leaves rows Waiting for the next pass, while a statement the server
    // rejected is Refused.
    const auto broke = [&](const QString& what) {
        return stop(server.Connection_Lost() ? Forward_Status::Waiting : Forward_Status::Refused,
                    QStringLiteral("the journal server %1 did not take %2: %3").arg(name, what, server.Error()), id);
    };
    // For example batchRows 0 becomes 1 and 5000 becomes 2000.
    const int batch = std::clamp(s.batchRows, 1, 2000);
    qint64 place = 0;  // each batch starts past the one before
    for (;;) {
        // place is both the starting point passed in and where the next batch resumes, written
        // back through the last argument.
        const std::optional<std::vector<Journal_Row>> rows = journal.Unforwarded_Rows(id, batch, place, &place);
        if (!rows) return stop(Forward_Status::No_Journal, QStringLiteral("cannot read the journal (%1)").arg(journal.Error()), id);
        if (rows->empty()) break;
        QStringList params;
        QStringList ids;
        for (const Journal_Row& row : *rows) {
            params << Journal_Row_Texts(row);
            ids << row.attempt_id;
        }
        // One statement is one transaction: its success is the commit's.
        if (!server.Exec(Attempts_Insert(rows->size()), params, s.timeout)) return broke(QStringLiteral("the rows"));
        // A pass ended here sends the batch again next time, and the server's ON CONFLICT keeps
        // one copy.
        if (s.afterCommit) s.afterCommit();
        // The server already holds these rows, so a failed local mark is Waiting rather than an
        // error of the server.
        if (!journal.Mark_Forwarded(id, ids))
            return stop(Forward_Status::Waiting,
                        QStringLiteral("the server has the rows, but the journal cannot note it (%1); they go again "
                                       "next time")
                            .arg(journal.Error()),
                        id);
        // Counts rows the server accepted in this pass, including any it already had and skipped.
        r.sent += static_cast<int>(rows->size());
    }
    // Labels are sent only after every row batch went through, starting again from the beginning
    // of the journal's unforwarded labels.
    place = 0;
    for (;;) {
        const std::optional<std::vector<Journal_Label>> labels = journal.Unforwarded_Labels(id, batch, place, &place);
        if (!labels) return stop(Forward_Status::No_Journal, QStringLiteral("cannot read the journal (%1)").arg(journal.Error()), id);
        if (labels->empty()) break;
        QStringList params;
        for (const Journal_Label& l : *labels) params << l.attempt_id << l.label << l.given_utc;
        if (!server.Exec(Labels_Insert(labels->size()), params, s.timeout)) return broke(QStringLiteral("the labels"));
        if (s.afterCommit) s.afterCommit();
        if (!journal.Mark_Labels_Forwarded(id, *labels))
            return stop(Forward_Status::Waiting,
                        QStringLiteral("the server has the labels, but the journal cannot note it (%1); they go again "
                                       "next time")
                            .arg(journal.Error()),
                        id);
    }
    // A nonzero count, including -1 when the journal cannot count, leaves the pass Waiting.
    count(id);
    r.status = r.waiting == 0 ? Forward_Status::All_Sent : Forward_Status::Waiting;
    if (r.waiting != 0) r.message = QStringLiteral("rows were written while they were sent; they go next time");
    return r;
}

// Makes the same string, connect and record checks as Forward_Pass, but reports only a text reason
// and writes nothing.
std::optional<std::vector<Journal_Row>> Server_Rows(const QString& conninfo, const QString& since, QString* why,
                                                    std::chrono::milliseconds timeout)
{
    const QString name = Server_Name(conninfo);
    if (const QString problem = Server_Problem(conninfo); !problem.isEmpty()) {
        *why = problem;
        return std::nullopt;
    }
    TServer server;
    if (!server.Connect(conninfo, timeout)) {
        *why = QStringLiteral("the journal server %1 %2: %3")
                   .arg(name, server.Refused() ? QStringLiteral("refused us") : QStringLiteral("cannot be reached"), server.Error());
        return std::nullopt;
    }
    bool refused = false;
    if (!Read_Facts(server, timeout, why, &refused)) {
        *why = QStringLiteral("the journal server %1: %2").arg(name, *why);
        return std::nullopt;
    }
    // A label given after the row was written is the unit's label.
    const Result r = server.Exec(
        QStringLiteral("SELECT a.*, (SELECT l.label FROM labels l WHERE l.attempt_id = a.attempt_id "
                       "ORDER BY l.given_utc DESC NULLS LAST, l.id DESC LIMIT 1) AS later_label "
                       "FROM attempts a WHERE $1::text IS NULL OR a.start_utc >= $1 ORDER BY a.start_utc, a.attempt_id"),
        {since}, timeout);
    // An empty since is sent as NULL, so every row is returned.
    if (!r) {
        *why = QStringLiteral("the journal server %1: %2").arg(name, server.Error());
        return std::nullopt;
    }
    // Each field is looked up by column name. A column the result lacks, or a NULL, gives an empty
    // string, and this is how later_label reaches Journal_Row_From_Columns.
    std::vector<Journal_Row> rows;
    rows.reserve(static_cast<std::size_t>(PQntuples(r.get())));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        rows.push_back(Journal_Row_From_Columns([&r, i](const QString& column) {
            const int c = PQfnumber(r.get(), column.toUtf8().constData());
            return c < 0 || PQgetisnull(r.get(), i, c) ? QString() : QString::fromUtf8(PQgetvalue(r.get(), i, c));
        }));
    }
    return rows;
}

}  // namespace records
