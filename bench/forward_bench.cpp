// Forwarding a journal of 10,000 rows to a PostgreSQL server on loopback:
// in batches (500 rows, one INSERT ... ON CONFLICT DO NOTHING each, as the
// updater sends them) against one row per transaction, in the same run,
// interleaved round by round on a cluster of the benchmark's own (as root:
// it runs as the postgres user). Rows per second, medians of the rounds
// with their spread (lowest to highest).
//
// Usage: forward_bench [--rows N] [--rounds N]   (default 10000, 3)
#include "app/records/forward.h"
#include "app/records/journal.h"
#include "bench/stats.h"
#include "tests/support/pg_cluster.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every row is the same except attempt_id and unit_label, which both come from n. attempt_id
// carries n zero-padded to six digits, so n = 42 gives the suffix "000042".
records::Journal_Row Row(int n)
{
    records::Journal_Row r;
    r.attempt_id = QStringLiteral("bench-%1").arg(n, 6, 10, QLatin1Char('0'));
    r.host = QStringLiteral("line-1");
    r.start_utc = QStringLiteral("2026-12-13T08:00:00Z");
    r.end_utc = QStringLiteral("2026-12-13T08:03:00Z");
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.adapter_serial = QStringLiteral("FT1ABCDE");
    r.unit_label = QStringLiteral("SN-%1").arg(n);
    r.package_version = QStringLiteral("1.4.0");
    r.processors[0] = {QStringLiteral("KX6101"), QStringLiteral("v2.15"), QStringLiteral("v2.30"), QStringLiteral("upgrade")};
    r.processors[1] = {QStringLiteral("KX6087"), QStringLiteral("v2.00"), QStringLiteral("v2.10"), QStringLiteral("upgrade")};
    r.processors[2] = {QStringLiteral("KX6030"), QStringLiteral("v1.10"), QStringLiteral("v1.20"), QStringLiteral("upgrade")};
    r.outcome = QStringLiteral("upgraded");
    r.exit_code = 0;
    r.log = QStringLiteral("/home/line/.local/state/orvane-updater/run.log");
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rows = 10000;
    int rounds = 3;
    const QStringList args = QCoreApplication::arguments();
    // Arguments are read in pairs, so a flag's value is skipped along with it, and a final flag
    // with no value is ignored. toInt gives 0 for non-numeric text, and the check below rejects
    // that.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--rows")) rows = args[i + 1].toInt();
        else if (args[i] == QStringLiteral("--rounds")) rounds = args[i + 1].toInt();
    }
    if (rows <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: forward_bench [--rows N] [--rounds N]\n");
        // 64 is the sysexits usage-error code.
        return 64;
    }
    testsupport::Pg_Cluster cluster;
    if (!cluster.Ok()) {
        std::fprintf(stderr, "forward_bench: no cluster: %s\n", qPrintable(cluster.Error()));
        return 1;
    }
    const QString db = QStringLiteral("orvane");
    // The || chain stops at the first step that fails, so Error() reports that step.
    if (!cluster.Make_Database(db) || !cluster.Sql_File(db, QStringLiteral(ORVANE_SOURCE_DIR "/packaging/sql/orvane-journal-server.sql")) ||
        !cluster.Make_Login(QStringLiteral("line1"), QStringLiteral("bench"), QStringLiteral("orvane_station"))) {
        std::fprintf(stderr, "forward_bench: %s\n", qPrintable(cluster.Error()));
        return 1;
    }
    // One journal of `rows` rows, copied afresh for every pass.
    QTemporaryDir dir;
    const QString original = dir.filePath(QStringLiteral("journal.sqlite"));
    {
        // The journal lives in its own scope, so it is destroyed before any pass copies its file.
        records::TJournal journal(original);
        for (int n = 0; n < rows; ++n) {
            if (!journal.Append(Row(n))) {
                std::fprintf(stderr, "forward_bench: %s\n", qPrintable(journal.Error()));
                return 1;
            }
        }
    }
    // Each pass starts from the same state: a fresh copy of the full journal and an emptied
    // attempts table. It returns rows per second, for example 10000 rows in 2.5 s gives 4000, or
    // -1 on any failure.
    const auto pass = [&](int batch) -> double {
        const QString copy = dir.filePath(QStringLiteral("pass.sqlite"));
        // QFile::copy refuses to overwrite an existing file, so the previous pass's copy must be
        // removed first.
        QFile::remove(copy);
        QFile::copy(original, copy);
        if (!cluster.Sql(db, QStringLiteral("TRUNCATE attempts"))) return -1;
        records::TJournal journal(copy);
        records::Forward_Settings s;
        s.conninfo = cluster.Conninfo(QStringLiteral("line1"), db);
        s.batchRows = batch;
        // Only Forward_Pass is timed; the file copy and the TRUNCATE above are not.
        const Clock::time_point start = Clock::now();
        const records::Forward_Result r = records::Forward_Pass(journal, s);
        const double seconds = bench::Ms(Clock::now() - start) / 1000.0;
        // A pass that sent fewer rows than were written would make its rate meaningless, so any
        // shortfall ends the run.
        if (r.status != records::Forward_Status::All_Sent || r.sent != rows) {
            std::fprintf(stderr, "forward_bench: the pass did not send every row: %s\n", qPrintable(r.message));
            return -1;
        }
        return rows / seconds;
    };
    std::vector<double> batched, single;
    for (int round = 0; round < rounds; ++round) {
        // Within each round the batched pass runs before the single-row one, so load that drifts
        // over the run falls on both series alike.
        const double b = pass(500);
        const double o = pass(1);
        if (b < 0 || o < 0) return 1;
        batched.push_back(b);
        single.push_back(o);
        std::printf("round %d: batches of 500 %.0f rows/s, one row a transaction %.0f rows/s\n", round + 1, b, o);
    }
    // Prints a series' median with its lowest and highest round, and returns the median for the
    // ratio below.
    const auto line = [](const char* what, std::vector<double> v) {
        const bench::Spread s = bench::Spread_Of(v);
        std::printf("%s: %.0f rows/s (%.0f to %.0f)\n", what, s.median, *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
        return s.median;
    };
    std::printf("%d rows over loopback, medians of %d rounds:\n", rows, rounds);
    const double b = line("batches of 500", batched);
    const double o = line("one row a transaction", single);
    // The ratio of the two medians; for example, 20000 against 500 rows/s prints 40.0.
    std::printf("batches against one row a transaction: %.1f times\n", b / o);
    return 0;
}
