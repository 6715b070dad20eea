// Forwarding the journal to the plant's PostgreSQL server, against a real
// server of the tests' own: each case ends with nothing lost and nothing
// twice on the server, whatever broke on the way.
#include "app/program_entry.h"
#include "app/records/forward.h"
#include "app/records/forwarder.h"
#include "app/records/journal.h"
#include "app/station/station.h"
#include "sim/adapter_tree.h"
#include "tests/app/cli_bench.h"
#include "tests/app/sim_process.h"
#include "tests/support/child_role.h"
#include "tests/support/pg_cluster.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

namespace {

using records::Journal_Row;
using records::TJournal;
using testsupport::Pg_Cluster;

const QString kDb = QStringLiteral("orvane");
const QString kStation = QStringLiteral("line1");
const QString kPassword = QStringLiteral("line1-secret");

Journal_Row Row(const QString& id, const QString& label = {})
{
    Journal_Row r;
    r.attempt_id = id;
    r.host = QStringLiteral("bench-1");
    r.start_utc = QStringLiteral("2026-12-13T08:00:00Z");
    r.end_utc = QStringLiteral("2026-12-13T08:03:00Z");
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.adapter_serial = QStringLiteral("FT1");
    r.unit_label = label;
    r.package_version = QStringLiteral("1.4.0");
    r.processors[0] = {QStringLiteral("KX6101"), QStringLiteral("v2.15"), QStringLiteral("v2.30"), QStringLiteral("upgrade")};
    r.outcome = QStringLiteral("upgraded");
    r.exit_code = 0;
    return r;
}

QString Id(int n)
{
    return QStringLiteral("attempt-%1").arg(n, 5, 10, QLatin1Char('0'));
}

void Fill(TJournal& journal, int from, int to)
{
    for (int n = from; n < to; ++n) ASSERT_TRUE(journal.Append(Row(Id(n)))) << journal.Error().toStdString();
}

struct Program_Run {
    int code = -1;
    QString out;
    QString err;
};

// The updater itself, with the journal in the test's folder.
Program_Run Updater(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(ORVANE_UPDATER_PATH), args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

class Forward_Test : public ::testing::Test {
protected:
    void SetUp() override { Make_Cluster({}); }

    void Make_Cluster(Pg_Cluster::Options options)
    {
        cluster_ = std::make_unique<Pg_Cluster>(options);
        if (!cluster_->Ok()) GTEST_SKIP() << cluster_->Error().toStdString();
        ASSERT_TRUE(cluster_->Make_Database(kDb)) << cluster_->Error().toStdString();
        ASSERT_TRUE(cluster_->Sql_File(kDb, QStringLiteral(ORVANE_SOURCE_DIR "/packaging/sql/orvane-journal-server.sql")))
            << cluster_->Error().toStdString();
        ASSERT_TRUE(cluster_->Make_Login(kStation, kPassword, QStringLiteral("orvane_station"))) << cluster_->Error().toStdString();
        qputenv("XDG_STATE_HOME", state_.path().toUtf8());
        qunsetenv("ORVANE_JOURNAL_SERVER");
    }

    QString Journal_Path() const { return state_.path() + QStringLiteral("/orvane-updater/journal.sqlite"); }
    QString Server() const { return cluster_->Conninfo(kStation, kDb); }

    // Rows on the server, and distinct attempts among them.
    std::pair<int, int> Server_Count(const QString& db = kDb)
    {
        QString out;
        EXPECT_TRUE(cluster_->Sql(db, QStringLiteral("SELECT count(*) || ' ' || count(DISTINCT attempt_id) FROM attempts"), &out))
            << cluster_->Error().toStdString();
        return {out.section(QLatin1Char(' '), 0, 0).toInt(), out.section(QLatin1Char(' '), 1, 1).toInt()};
    }

    records::Forward_Result Pass(TJournal& journal, int batch = 500, const QString& conninfo = {})
    {
        records::Forward_Settings s;
        s.conninfo = conninfo.isEmpty() ? Server() : conninfo;
        s.batchRows = batch;
        return records::Forward_Pass(journal, s);
    }

    QTemporaryDir state_;
    std::unique_ptr<Pg_Cluster> cluster_;
};

// What the server exports is what the journal exports: every column, the
// latest label given later, --since, and the CSV rule for formulas; a second
// pass sends nothing new.
TEST_F(Forward_Test, The_Server_Keeps_Each_Row_Once_And_Exports_It_As_The_Journal_Does)
{
    TJournal journal(Journal_Path());
    ASSERT_TRUE(journal.Is_Open());
    Journal_Row formula = Row(Id(1), QStringLiteral("=HYPERLINK(\"x\")"));
    formula.processors[1] = {QStringLiteral("KX6087"), QStringLiteral("v2.00"), QString(), QStringLiteral("absent")};
    formula.exit_code.reset();
    Journal_Row later = Row(Id(2));
    later.start_utc = QStringLiteral("2026-12-14T09:00:00Z");
    ASSERT_TRUE(journal.Append(formula));
    ASSERT_TRUE(journal.Append(later));
    ASSERT_TRUE(journal.Add_Label(Id(2), QStringLiteral("SN-1")));
    ASSERT_TRUE(journal.Add_Label(Id(2), QStringLiteral("SN-2")));

    const records::Forward_Result first = Pass(journal, 1);
    EXPECT_EQ(first.status, records::Forward_Status::All_Sent) << first.message.toStdString();
    EXPECT_EQ(first.sent, 2);
    EXPECT_EQ(first.waiting, 0);
    const records::Forward_Result second = Pass(journal);
    EXPECT_EQ(second.status, records::Forward_Status::All_Sent);
    EXPECT_EQ(second.sent, 0);
    EXPECT_EQ(Server_Count(), std::make_pair(2, 2));
    QString labels;
    ASSERT_TRUE(cluster_->Sql(kDb, QStringLiteral("SELECT count(*) FROM labels"), &labels));
    EXPECT_EQ(labels, QStringLiteral("2"));

    for (const char* format : {"--csv", "--json"}) {
        for (const QString& since : {QString(), QStringLiteral("2026-12-14")}) {
            QStringList local{QStringLiteral("--journal"), QLatin1String(format)};
            if (!since.isEmpty()) local << QStringLiteral("--since") << since;
            const Program_Run mine = Updater(local);
            const Program_Run central = Updater(local + QStringList{QStringLiteral("--journal-server"), Server()});
            EXPECT_EQ(central.code, 0) << central.err.toStdString();
            EXPECT_EQ(central.out, mine.out) << format << " since " << since.toStdString();
        }
    }
    EXPECT_TRUE(Updater({"--journal", "--csv", "--journal-server", Server()}).out.contains(QStringLiteral("'=HYPERLINK")));
}

// The server down when the run ends: the row waits (exit 9), the count says
// so, and it goes once the server is back.
TEST_F(Forward_Test, A_Row_Waits_While_The_Server_Is_Down_And_Goes_When_It_Is_Back)
{
    {
        TJournal journal(Journal_Path());
        Fill(journal, 0, 3);
    }
    ASSERT_TRUE(cluster_->Stop());
    const Program_Run down = Updater({"--journal", "--forward", "--json", "--journal-server", Server()});
    EXPECT_EQ(down.code, records::kForward_Waiting) << down.err.toStdString();
    const QJsonObject line = QJsonDocument::fromJson(down.out.toUtf8()).object();
    EXPECT_EQ(line.value(QStringLiteral("waiting")).toInt(), 3);
    EXPECT_FALSE(line.value(QStringLiteral("reached")).toBool());
    EXPECT_TRUE(down.err.contains(QStringLiteral("cannot be reached"))) << down.err.toStdString();
    EXPECT_FALSE(down.err.contains(kPassword));

    ASSERT_TRUE(cluster_->Start());
    const Program_Run back = Updater({"--journal", "--forward", "--journal-server", Server()});
    EXPECT_EQ(back.code, records::kForward_All_Sent) << back.err.toStdString();
    EXPECT_EQ(Server_Count(), std::make_pair(3, 3));
}

int Die_After_Commit(const QStringList& args)
{
    TJournal journal(args.at(0));
    records::Forward_Settings s;
    s.conninfo = args.at(1);
    s.batchRows = 4;
    s.afterCommit = [] { std::raise(SIGKILL); };
    records::Forward_Pass(journal, s);
    return 1;  // never reached: the first commit kills the pass
}
const bool kDie_After_Commit = testsupport::Register_Child_Role("forward-die-after-commit", &Die_After_Commit);

// A forwarder killed after the server's commit and before the journal's
// mark: the batch goes again, and the server keeps one copy.
TEST_F(Forward_Test, A_Pass_Killed_Between_The_Servers_Commit_And_The_Mark_Sends_The_Batch_Again)
{
    ASSERT_TRUE(kDie_After_Commit);
    {
        TJournal journal(Journal_Path());
        Fill(journal, 0, 10);
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(testsupport::kChild_Role_Variable), QStringLiteral("forward-die-after-commit"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {Journal_Path(), Server()});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(Server_Count(), std::make_pair(4, 4));

    TJournal journal(Journal_Path());
    EXPECT_EQ(journal.Unforwarded_Count({}), 10);
    const records::Forward_Result again = Pass(journal, 4);
    EXPECT_EQ(again.status, records::Forward_Status::All_Sent) << again.message.toStdString();
    EXPECT_EQ(again.sent, 10);
    EXPECT_EQ(Server_Count(), std::make_pair(10, 10));
}

// A TCP proxy that passes the client's first `limit` bytes to the server and
// then drops both connections, as a cable pulled in the middle of a batch.
class Cutting_Proxy {
public:
    Cutting_Proxy(int serverPort, std::size_t limit) : serverPort_(serverPort), limit_(limit)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { Serve(); });
    }
    ~Cutting_Proxy()
    {
        if (stop_[1] >= 0) [[maybe_unused]] const auto n = ::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    Cutting_Proxy(const Cutting_Proxy&) = delete;
    Cutting_Proxy& operator=(const Cutting_Proxy&) = delete;

    int Port() const { return port_; }
    bool Cut() const { return cut_; }

private:
    void Serve()
    {
        pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(wait, 2, -1) > 0 && (wait[1].revents & POLLIN) == 0) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(client, server);
            ::close(server);
            ::close(client);
        }
    }

    void Pump(int client, int server)
    {
        std::size_t passed = 0;
        char buffer[4096];
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(p, 3, -1) > 0 && (p[2].revents & POLLIN) == 0) {
            if (p[0].revents != 0) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) return;
                const std::size_t room = limit_ - passed;
                const std::size_t take = std::min(room, static_cast<std::size_t>(n));
                if (take > 0 && ::write(server, buffer, take) != static_cast<ssize_t>(take)) return;
                passed += take;
                if (passed >= limit_) {
                    cut_ = true;
                    return;
                }
            }
            if (p[1].revents != 0) {
                const ssize_t n = ::read(server, buffer, sizeof buffer);
                if (n <= 0 || ::write(client, buffer, static_cast<std::size_t>(n)) != n) return;
            }
        }
    }

    int serverPort_;
    std::size_t limit_;
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

// The connection cut in the middle of a batch: the batches the server
// committed before stay, the cut one is not marked, and the next pass
// completes the record without a copy too many.
TEST_F(Forward_Test, A_Connection_Cut_Mid_Batch_Loses_Nothing_And_Doubles_Nothing)
{
    TJournal journal(Journal_Path());
    Fill(journal, 0, 40);
    // Past the log-in and the first batches of ten rows (about 2 kB each).
    Cutting_Proxy proxy(cluster_->Port(), 6000);
    ASSERT_TRUE(cluster_->Add_Password(kStation, kPassword, proxy.Port()));
    const records::Forward_Result cut = Pass(journal, 10, cluster_->Conninfo(kStation, kDb).replace(
                                                              QStringLiteral("port=%1").arg(cluster_->Port()),
                                                              QStringLiteral("port=%1").arg(proxy.Port())));
    EXPECT_TRUE(proxy.Cut());
    EXPECT_EQ(cut.status, records::Forward_Status::Waiting) << cut.message.toStdString();
    EXPECT_GT(cut.waiting, 0);
    const auto [rows, distinct] = Server_Count();
    EXPECT_EQ(rows, distinct);
    EXPECT_LT(rows, 40);
    EXPECT_EQ(journal.Unforwarded_Count({}), 40 - cut.sent);

    const records::Forward_Result rest = Pass(journal, 10);
    EXPECT_EQ(rest.status, records::Forward_Status::All_Sent) << rest.message.toStdString();
    EXPECT_EQ(Server_Count(), std::make_pair(40, 40));
}

// Eight stations at once, their journals sharing rows (a journal copied
// from another station's disk, a row written on both): the server has the
// union, each row once, and every station knows it.
TEST_F(Forward_Test, Eight_Forwarders_At_Once_With_Overlapping_Rows)
{
    constexpr int kStations = 8;
    QTemporaryDir homes;
    std::vector<std::unique_ptr<QProcess>> passes;
    for (int s = 0; s < kStations; ++s) {
        const QString state = homes.filePath(QStringLiteral("station-%1").arg(s));
        {
            TJournal journal(state + QStringLiteral("/orvane-updater/journal.sqlite"));
            Fill(journal, s * 10, s * 10 + 30);  // each shares 20 rows with the next
        }
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), state);
        p->setProcessEnvironment(env);
        passes.push_back(std::move(p));
    }
    for (auto& p : passes) p->start(QStringLiteral(ORVANE_UPDATER_PATH), {"--journal", "--forward", "--journal-server", Server()});
    for (auto& p : passes) {
        ASSERT_TRUE(p->waitForFinished(120000));
        EXPECT_EQ(p->exitCode(), records::kForward_All_Sent) << p->readAllStandardError().toStdString();
    }
    EXPECT_EQ(Server_Count(), std::make_pair(7 * 10 + 30, 7 * 10 + 30));
}

// The station role adds and reads; it cannot change or remove what is there.
TEST_F(Forward_Test, The_Station_Role_Cannot_Rewrite_The_Record)
{
    TJournal journal(Journal_Path());
    Fill(journal, 0, 1);
    ASSERT_EQ(Pass(journal).status, records::Forward_Status::All_Sent);
    const QString station = QStringLiteral("PGPASSFILE=%1/pgpass psql -X -q -v ON_ERROR_STOP=1 \"%2\" -c ")
                                .arg(cluster_->Client_Folder(), Server());
    for (const char* sql : {"UPDATE attempts SET outcome = 'upgraded'", "DELETE FROM attempts", "TRUNCATE attempts",
                            "DELETE FROM labels", "UPDATE orvane_meta SET value = '9'"}) {
        QProcess psql;
        psql.start(QStringLiteral("sh"), {QStringLiteral("-c"), station + QLatin1Char('"') + QLatin1String(sql) + QLatin1Char('"')});
        ASSERT_TRUE(psql.waitForFinished(30000));
        EXPECT_NE(psql.exitCode(), 0) << sql;
        EXPECT_TRUE(psql.readAllStandardError().contains("permission denied")) << sql;
    }
    EXPECT_EQ(Server_Count(), std::make_pair(1, 1));
}

// Each refusal is one plain line, with its exit code, and the rows wait.
TEST_F(Forward_Test, Refusals_Say_Why_And_Rows_Wait)
{
    {
        TJournal journal(Journal_Path());
        Fill(journal, 0, 2);
    }
    ASSERT_TRUE(cluster_->Make_Login(QStringLiteral("wrongpw"), QStringLiteral("right"), QStringLiteral("orvane_station")));
    ASSERT_TRUE(cluster_->Add_Password(QStringLiteral("nopass"), QStringLiteral("x")));
    ASSERT_TRUE(cluster_->Sql(QStringLiteral("postgres"), QStringLiteral("CREATE ROLE nopass LOGIN PASSWORD 'y'")));
    ASSERT_TRUE(cluster_->Make_Database(QStringLiteral("empty")));
    ASSERT_TRUE(cluster_->Sql(QStringLiteral("postgres"), QStringLiteral("GRANT CONNECT ON DATABASE empty TO orvane_station")));
    ASSERT_TRUE(cluster_->Make_Database(QStringLiteral("newer")));
    ASSERT_TRUE(cluster_->Sql_File(QStringLiteral("newer"), QStringLiteral(ORVANE_SOURCE_DIR "/packaging/sql/orvane-journal-server.sql")));
    ASSERT_TRUE(cluster_->Sql(QStringLiteral("newer"), QStringLiteral("UPDATE orvane_meta SET value = '2' WHERE key IN ('schema', 'min_writer')")));
    // The first line of ~/.pgpass that matches is libpq's: overwrite the
    // right one with a wrong one for this role.
    QFile pgpass(cluster_->Client_Folder() + QStringLiteral("/pgpass"));
    ASSERT_TRUE(pgpass.open(QIODevice::ReadOnly));
    const QByteArray lines = pgpass.readAll();
    pgpass.close();
    ASSERT_TRUE(pgpass.open(QIODevice::WriteOnly | QIODevice::Truncate));
    pgpass.write(QStringLiteral("*:%1:*:wrongpw:wrong\n").arg(cluster_->Port()).toUtf8() + lines);
    pgpass.close();

    struct Case {
        const char* what;
        QString conninfo;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"wrong password", cluster_->Conninfo(QStringLiteral("wrongpw"), kDb), records::kForward_Refused, "password"},
        {"unknown host", cluster_->Conninfo(kStation, kDb, QStringLiteral("no-such-host.invalid")), records::kForward_Waiting, "cannot be reached"},
        {"newer schema", cluster_->Conninfo(kStation, QStringLiteral("newer")), records::kForward_Refused, "needs a newer updater"},
        {"no table", cluster_->Conninfo(kStation, QStringLiteral("empty")), records::kForward_Refused, "no Orvane record"},
    };
    for (const Case& c : cases) {
        const Program_Run run = Updater({"--journal", "--forward", "--json", "--journal-server", c.conninfo});
        EXPECT_EQ(run.code, c.code) << c.what << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << c.what << ": " << run.err.toStdString();
        EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << c.what << ": " << run.err.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(run.out.toUtf8()).object().value(QStringLiteral("waiting")).toInt(), 2) << c.what;
    }
    QString newer;
    ASSERT_TRUE(cluster_->Sql(QStringLiteral("newer"), QStringLiteral("SELECT count(*) FROM attempts"), &newer));
    EXPECT_EQ(newer, QStringLiteral("0"));
    EXPECT_EQ(Server_Count(), std::make_pair(0, 0));
}

// A password in the connection string is refused before anything is
// sent, and the password is not repeated.
TEST_F(Forward_Test, A_Password_On_The_Command_Line_Is_Refused)
{
    for (const char* conninfo : {"postgresql://line1:hunter2@127.0.0.1/orvane", "host=127.0.0.1 password=hunter2"}) {
        const Program_Run run = Updater({"--journal", "--forward", "--journal-server", conninfo});
        EXPECT_EQ(run.code, 64) << conninfo;
        EXPECT_TRUE(run.err.contains(QStringLiteral(".pgpass"))) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("hunter2")));
    }
    EXPECT_EQ(records::Server_Name(QStringLiteral("postgresql://line1@records.plant:5433/orvane?sslmode=verify-full")),
              QStringLiteral("line1@records.plant:5433/orvane"));
}

// A service file entry names the server; the password comes from ~/.pgpass.
TEST_F(Forward_Test, A_Service_Entry_Names_The_Server)
{
    ASSERT_TRUE(cluster_->Add_Service(QStringLiteral("orvane"), {QStringLiteral("host=127.0.0.1"), QStringLiteral("port=%1").arg(cluster_->Port()),
                                                                 QStringLiteral("user=%1").arg(kStation), QStringLiteral("dbname=%1").arg(kDb)}));
    {
        TJournal journal(Journal_Path());
        Fill(journal, 0, 2);
    }
    const Program_Run run = Updater({"--journal", "--forward", "--journal-server", "service=orvane"});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(Server_Count(), std::make_pair(2, 2));
}

class Forward_Tls_Test : public Forward_Test {
protected:
    void SetUp() override
    {
        Pg_Cluster::Options o;
        o.tls = true;
        Make_Cluster(o);
    }
};

// verify-full: the server's certificate checked against the CA file given
// the libpq way (root.crt in ~/.postgresql), and refused by another CA.
TEST_F(Forward_Tls_Test, Verify_Full_Checks_The_Servers_Certificate)
{
    {
        TJournal journal(Journal_Path());
        Fill(journal, 0, 1);
    }
    ASSERT_TRUE(QDir(cluster_->Client_Folder()).mkpath(QStringLiteral(".postgresql")));
    const QString root = cluster_->Client_Folder() + QStringLiteral("/.postgresql/root.crt");
    const QString conninfo = cluster_->Conninfo(kStation, kDb, QStringLiteral("localhost")) + QStringLiteral(" sslmode=verify-full");

    const Program_Run without = Updater({"--journal", "--forward", "--journal-server", conninfo});
    EXPECT_EQ(without.code, records::kForward_Refused) << without.err.toStdString();

    ASSERT_TRUE(QFile::copy(cluster_->Ca_File(), root));
    const Program_Run with = Updater({"--journal", "--forward", "--journal-server", conninfo});
    EXPECT_EQ(with.code, 0) << with.err.toStdString();
    EXPECT_EQ(Server_Count(), std::make_pair(1, 1));
}

// The station's forwarder: rows that wait while the server is down go on
// their own once it is back (the back-off keeps trying), and the state it
// reports says how many wait and since when.
TEST_F(Forward_Test, The_Forwarder_Tries_Again_Until_The_Server_Is_Back)
{
    {
        TJournal journal(Journal_Path());
        Fill(journal, 0, 2);
    }
    ASSERT_TRUE(cluster_->Stop());
    records::TForwarder forwarder({QStringLiteral(ORVANE_UPDATER_PATH), Server(), 200, 800});
    QSignalSpy changed(&forwarder, &records::TForwarder::Changed);
    forwarder.Row_Written();
    ASSERT_TRUE(changed.wait(60000));
    EXPECT_EQ(forwarder.Waiting(), 2);
    EXPECT_TRUE(forwarder.Unreachable_Since().isValid());
    EXPECT_FALSE(forwarder.Summary_Fields().value(QStringLiteral("server_unreachable_since")).isNull());

    ASSERT_TRUE(cluster_->Start());
    QElapsedTimer waited;
    waited.start();
    while (forwarder.Waiting() != 0 && waited.elapsed() < 60000) changed.wait(5000);
    EXPECT_EQ(forwarder.Waiting(), 0) << forwarder.Problem().toStdString();
    EXPECT_FALSE(forwarder.Unreachable_Since().isValid());
    EXPECT_EQ(Server_Count(), std::make_pair(2, 2));
}

// A --cli run forwards its own row after its result line, for at most 3 s,
// and its exit code stays the unit's: a server that takes the connection
// and never answers does not hold the run, and the row waits.
TEST_F(Forward_Test, A_Cli_Run_Forwards_Its_Row_Within_Three_Seconds_And_Keeps_Its_Exit_Code)
{
    cli::Set_Forward_Program(QStringLiteral(ORVANE_UPDATER_PATH));
    // Listens, and never accepts or answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const QString silentServer = cluster_->Conninfo(kStation, kDb).replace(QStringLiteral("port=%1").arg(cluster_->Port()),
                                                                          QStringLiteral("port=%1").arg(ntohs(a.sin_port)));
    const struct {
        const char* what;
        QString server;
        bool sent;
    } cases[] = {{"server up", Server(), true}, {"server silent", silentServer, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UnitOptions unit = testsupport::Unit_With_Package_Images();
        for (sim::ProcessorOptions* p : {&unit.cpu1, &unit.cpu2, &unit.hmi}) {
            p->version = p->newVersion;
            p->flashHoldsImage = true;
        }
        testsupport::Cli_Bench bench({unit});
        QElapsedTimer sinceResult;
        const testsupport::Cli_Bench::Result r =
            bench.Run({"--cli", "--json", "--journal-server", c.server}, [&sinceResult](const QJsonObject& e) {
                if (e.value(QStringLiteral("event")).toString() == QStringLiteral("result")) sinceResult.start();
            });
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        ASSERT_TRUE(sinceResult.isValid());
        EXPECT_LT(sinceResult.elapsed(), 10000);
        const QString run = r.events.back().value(QStringLiteral("run")).toString();
        QString there;
        ASSERT_TRUE(cluster_->Sql(kDb, QStringLiteral("SELECT count(*) FROM attempts WHERE attempt_id = '%1'").arg(run), &there));
        // On a machine too busy for the pass to end within the 3 s, the run
        // ends it. It may have been ended anywhere: before its connect,
        // between the server's commit and its mark, or after its mark while
        // the process was still ending. The run says the row waits exactly
        // when the journal has it waiting, and never marks a row the server
        // lacks.
        const bool late = r.err.contains(QStringLiteral("did not take the row within 3 s"));
        TJournal journal;
        const std::optional<int> waiting = journal.Unforwarded_Count({});
        ASSERT_TRUE(waiting.has_value()) << journal.Error().toStdString();
        EXPECT_EQ(r.err.contains(QStringLiteral("waits in the journal")), *waiting == 1) << r.err.toStdString();
        if (*waiting == 0) {
            EXPECT_EQ(there, QStringLiteral("1")) << "marked forwarded, not on the server";
        }
        if (!c.sent || !late) {
            EXPECT_EQ(there, c.sent ? QStringLiteral("1") : QStringLiteral("0"));
            EXPECT_EQ(*waiting, c.sent ? 0 : 1);
        }
    }
    ::close(silent);
}

// The station forwards each unit's row as it is written, and its summary
// says what waits and since when the server has been unreachable.
TEST_F(Forward_Test, The_Station_Forwards_Each_Row_And_Its_Summary_Says_What_Waits)
{
    cli::Set_Forward_Program(QStringLiteral(ORVANE_UPDATER_PATH));
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "server up" : "server down");
        if (!up) {
            ASSERT_TRUE(cluster_->Stop());
        }
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
        sim::Adapter_Tree tree;
        qputenv("ORVANE_DEVICE_ROOT", QByteArray::fromStdString(tree.Root().string()));
        std::filesystem::create_directories(tree.Root() / "dev");
        std::filesystem::create_directories(tree.Root() / "sys/class/tty");
        testsupport::Sim unit(state.path(), {"--cpu1", "6101:230:230", "--cpu2", "6087:224:224"});
        tree.Add_Adapter(0, "FTDI", unit.Line().toStdString(), "FTSN0");

        testsupport::Captured out, err;
        const cli::Streams io{out.File(), err.File()};
        const cli::Entry_Plan plan = cli::Prepare_Entry({"orvane-updater", "--station", "--cli", "--json", "--journal-server", Server()}, io);
        ASSERT_FALSE(plan.exitCode);
        cli::Entry_Hooks hooks;
        hooks.station = [](station::Settings& s) {
            s.program = QStringLiteral(ORVANE_UPDATER_PATH);
            s.rescanMs = 1000;
            s.probeMs = 300;
        };
        QTimer bound;
        bool passed = false;
        hooks.stationReady = [&](station::TStation& st) {
            QObject::connect(&st, &station::TStation::Event, &st, [&passed](const QJsonObject& e) {
                passed = passed || e.value(QStringLiteral("state")).toString() == QStringLiteral("passed");
            });
            // Once the row is on the server (or counted waiting), enough is seen.
            QObject::connect(&st, &station::TStation::Forward_Changed, &st, [&, up] {
                const QJsonValue waiting = st.Forward_State().value(QStringLiteral("forward_waiting"));
                if (!passed || st.Done()) return;
                if (up ? waiting == QJsonValue(0) && Server_Count() == std::make_pair(1, 1) : waiting == QJsonValue(1))
                    st.Interrupt();
            });
            bound.setSingleShot(true);
            QObject::connect(&bound, &QTimer::timeout, &st, [&st] {
                ADD_FAILURE() << "the station did not end in time";
                st.Interrupt();
                st.Interrupt();
            });
            bound.start(300000);
        };
        EXPECT_EQ(cli::Run_Entry(plan, io, hooks), 0) << err.Text().toStdString();
        qunsetenv("ORVANE_DEVICE_ROOT");
        const std::vector<QJsonObject> events = testsupport::Json_Lines(out.Text());
        ASSERT_FALSE(events.empty());
        const QJsonObject summary = events.back();
        EXPECT_EQ(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
        EXPECT_EQ(summary.value(QStringLiteral("forward_waiting")), QJsonValue(up ? 0 : 1));
        EXPECT_EQ(summary.value(QStringLiteral("server_unreachable_since")).isString(), !up);
        if (!up) {
            ASSERT_TRUE(cluster_->Start());
        }
        // Its runs did not forward: the station's passes are the only ones.
        EXPECT_EQ(Server_Count(), std::make_pair(1, 1));
    }
}

}  // namespace
