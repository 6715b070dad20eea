#pragma once
// The plant's central record: a PostgreSQL database that every station's
// journal is forwarded to. The local journal stays the first place a row is
// written and is the outbox: rows go to the server in batches, each batch
// one transaction (INSERT ... ON CONFLICT (attempt_id) DO NOTHING), and are
// marked as the server's in the journal only after the server has committed
// them. A pass that dies between the two sends the batch again and the
// server keeps one copy.
//
// The server is named by a libpq connection string (a URI or
// "service=orvane"). Its password comes from libpq's own places (~/.pgpass,
// PGPASSFILE, the service file), never from the string: a string carrying
// one is refused, so that no password reaches a command line or a log.
//
// A pass blocks its caller (the connect, name look-up included): the
// window and the station run it in a process of their own
// (`orvane-updater --journal --forward`), which they may end at any time.

#include "app/records/journal.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace records {

// The server record's writer version this updater is. A server whose
// record says a newer writer is needed (its min_writer) is never written.
inline constexpr int kServer_Writer = 1;
// The SQL file an administrator applies to make the server's record.
inline const QString kServer_Sql_File = QStringLiteral("orvane-journal-server.sql");

// Why the connection string cannot be used (it does not parse, or it carries
// a password), or empty.
QString Server_Problem(const QString& conninfo);
// The server as a message or a log names it ("orvane_station@records:5432/orvane",
// "service=orvane"): never a password.
QString Server_Name(const QString& conninfo);

enum class Forward_Status {
    All_Sent,      // the server has every row and label of the journal
    Waiting,       // rows wait: the server cannot be reached, or the connection broke
    Refused,       // the server refused us: password, certificate, schema, table, rights
    No_Journal,    // the local journal cannot be read
};

struct Forward_Result {
    Forward_Status status = Forward_Status::Waiting;
    bool reached = false;  // the server answered and its record was read
    int sent = 0;          // rows the server confirmed in this pass (new to it or not)
    int waiting = -1;      // rows the server does not have; -1 when unknown
    QString message;       // for a person: why rows wait
};

struct Forward_Settings {
    QString conninfo;
    int batchRows = 500;
    // For the connect and for each statement; a server that says nothing for
    // this long counts as unreachable.
    std::chrono::milliseconds timeout{15000};
    // Called between the server's commit of a batch and its local mark.
    std::function<void()> afterCommit;
};

// One pass: everything the server does not have, batch by batch.
Forward_Result Forward_Pass(TJournal& journal, const Forward_Settings& settings);

// The central record's rows, every station's, as TJournal::Rows() gives the
// local ones (from the UTC day `since` on; the latest label given wins);
// nullopt with the reason in `why`.
std::optional<std::vector<Journal_Row>> Server_Rows(const QString& conninfo, const QString& since, QString* why,
                                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

}  // namespace records
