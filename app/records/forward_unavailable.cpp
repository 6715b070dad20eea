// A build without the PostgreSQL client library (a Windows build made
// before libpq was cross-built): the journal stays local, and every use of a
// journal server says so.
#include "app/records/forward.h"

namespace records {
namespace {

const QString kNo_Client = QStringLiteral("this build of the updater has no PostgreSQL client; the journal stays local");

}  // namespace

QString Server_Problem(const QString&)
{
    return kNo_Client;
}

QString Server_Name(const QString& conninfo)
{
    return conninfo.contains(QStringLiteral("password"), Qt::CaseInsensitive) ? QStringLiteral("(the journal server)") : conninfo;
}

Forward_Result Forward_Pass(TJournal& journal, const Forward_Settings&)
{
    Forward_Result r;
    r.status = Forward_Status::Refused;
    r.message = kNo_Client;
    if (const std::optional<int> n = journal.Unforwarded_Count({})) r.waiting = *n;
    return r;
}

std::optional<std::vector<Journal_Row>> Server_Rows(const QString&, const QString&, QString* why, std::chrono::milliseconds)
{
    *why = kNo_Client;
    return std::nullopt;
}

}  // namespace records
