// The journal: rows as written, read back and exported, a journal of a newer
// updater left alone, writers at once, and the rows of runs that died.
#include "app/records/journal.h"
#include "app/records/run_log.h"
#include "platform/process.h"
#include "tests/support/child_role.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using records::Journal_Row;
using records::TJournal;

Journal_Row Journal_Test_Row(const QString& id, const QString& start = QStringLiteral("2026-12-13T08:00:00Z"))
{
    Journal_Row r;
    r.attempt_id = id;
    r.host = QStringLiteral("bench-1");
    r.start_utc = start;
    r.end_utc = start;
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.adapter_serial = QStringLiteral("FT1");
    r.package_version = QStringLiteral("1.4.0");
    r.processors[0] = {QStringLiteral("KX6101"), QStringLiteral("v2.15"), QStringLiteral("v2.30"), QStringLiteral("upgrade")};
    r.processors[2] = {QStringLiteral("KX6030"), QStringLiteral("v1.10"), QString(), QStringLiteral("upgrade")};
    r.outcome = QStringLiteral("failed");
    r.exit_code = 3;
    r.failing_line = QStringLiteral("Programming HMI......Data Corrupt");
    return r;
}

class Journal_Test : public ::testing::Test {
protected:
    QString Path(const QString& name = QStringLiteral("journal.sqlite")) const { return dir_.filePath(name); }
    QString Folder() const { return dir_.path(); }

    static Journal_Row Row(const QString& id, const QString& start = QStringLiteral("2026-12-13T08:00:00Z"))
    {
        return Journal_Test_Row(id, start);
    }

private:
    QTemporaryDir dir_;
};

TEST_F(Journal_Test, RowsComeBackAsWrittenAndExportAsCsvAndJsonLines)
{
    TJournal j(Path());
    ASSERT_TRUE(j.Is_Open()) << j.Error().toStdString();
    Journal_Row tricky = Row(QStringLiteral("b"), QStringLiteral("2026-12-14T07:00:00Z"));
    tricky.unit_label = QStringLiteral("Bay 3, \"left\"\nshelf");
    tricky.exit_code = 0;
    tricky.outcome = QStringLiteral("upgraded");
    tricky.failing_line.clear();
    ASSERT_TRUE(j.Append(Row(QStringLiteral("a")))) << j.Error().toStdString();
    ASSERT_TRUE(j.Append(tricky)) << j.Error().toStdString();
    // An attempt is written once: its identifier is the run's.
    EXPECT_FALSE(j.Append(Row(QStringLiteral("a"))));

    const auto all = j.Rows();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->at(1).unit_label, tricky.unit_label);
    EXPECT_EQ(all->at(0).processors[2].after, QString());
    EXPECT_EQ(all->at(0).exit_code, 3);
    const auto since = j.Rows(QStringLiteral("2026-12-14"));
    ASSERT_TRUE(since);
    ASSERT_EQ(since->size(), 1u);
    EXPECT_EQ(since->front().attempt_id, QStringLiteral("b"));

    const QString csv = records::Journal_Csv(*all);
    const QStringList lines = csv.split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines.front(), records::Journal_Columns().join(QLatin1Char(',')));
    EXPECT_TRUE(lines.front().startsWith(QStringLiteral("attempt_id,host,start_utc,end_utc,port,adapter_serial,unit_label,"
                                                        "package_version,cpu1_model,cpu1_before,cpu1_after,cpu1_decision,")));
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("hmi_decision,outcome,exit_code,failing_line,log")));
    // RFC 4180: a field with a comma, a quote or a line break is quoted, its
    // quotes doubled; NULL is an empty field.
    EXPECT_TRUE(csv.contains(QStringLiteral(",\"Bay 3, \"\"left\"\"\nshelf\",1.4.0,KX6101,v2.15,v2.30,upgrade,,,,,KX6030,")))
        << csv.toStdString();
    EXPECT_TRUE(csv.endsWith(QStringLiteral(",upgraded,0,,\r\n"))) << csv.toStdString();

    const QStringList json = records::Journal_Json_Lines(*all).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(json.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(json.front().toUtf8()).object();
    EXPECT_EQ(first.keys().size(), records::Journal_Columns().size());
    EXPECT_EQ(first.value(QStringLiteral("exit_code")), QJsonValue(3));
    EXPECT_EQ(first.value(QStringLiteral("cpu2_model")), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(first.value(QStringLiteral("failing_line")), QJsonValue(QStringLiteral("Programming HMI......Data Corrupt")));
}

// A journal made by a newer updater is read for export, never written: its
// rows stay exactly as that updater left them.
TEST_F(Journal_Test, ANewerSchemaIsExportedButNeverWritten)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("newer"));
        db.setDatabaseName(Path());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE attempts (attempt_id TEXT PRIMARY KEY, start_utc TEXT, "
                                          "outcome TEXT, exit_code INTEGER, shift TEXT)")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO attempts VALUES ('x', '2027-01-01T00:00:00Z', 'upgraded', 0, 'night')")));
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA user_version = 2")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("newer"));

    TJournal j(Path());
    ASSERT_TRUE(j.Is_Open()) << j.Error().toStdString();
    EXPECT_EQ(j.Schema(), 2);
    EXPECT_FALSE(j.Append(Row(QStringLiteral("a"))));
    EXPECT_FALSE(j.Mark_In_Progress(Row(QStringLiteral("b")), 1));
    const auto rows = j.Rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().attempt_id, QStringLiteral("x"));
    EXPECT_EQ(rows->front().exit_code, 0);
}

// A process that writes rows as runs do: it opens the journal for each row.
// Arguments: the journal's path, the rows' prefix, how many. It begins when
// a line arrives on its standard input, so that all begin together. Each
// row that cannot be written is said with the journal's error; the exit
// code is their number.
int Write_Rows(const QStringList& args)
{
    if (args.size() != 3) return 125;
    char go[8];
    if (std::fgets(go, sizeof go, stdin) == nullptr) return 125;
    int failed = 0;
    for (int i = 0; i < args[2].toInt(); ++i) {
        TJournal j(args[0]);
        Journal_Row row = Journal_Test_Row(QStringLiteral("%1-%2").arg(args[1]).arg(i));
        if (!j.Append(row)) {
            ++failed;
            std::fprintf(stderr, "%s: %s\n", qPrintable(row.attempt_id), qPrintable(j.Error()));
        }
    }
    return failed;
}
const bool kWriter = testsupport::Register_Child_Role("journal-writer", &Write_Rows);

// A station's runs end together, each its own process, and a new station's
// first runs make the journal together: every row is written, none waits
// for ever. Each round starts on a journal that does not exist yet.
TEST_F(Journal_Test, WritersAtOnceEachWriteTheirRows)
{
    ASSERT_TRUE(kWriter);
    constexpr int kRounds = 10;
    constexpr int kWriters = 4;
    constexpr int kRows = 5;
    for (int round = 0; round < kRounds; ++round) {
        const QString path = Path(QStringLiteral("round-%1.sqlite").arg(round));
        std::vector<std::unique_ptr<QProcess>> writers;
        for (int w = 0; w < kWriters; ++w) {
            auto p = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QLatin1String(testsupport::kChild_Role_Variable), QStringLiteral("journal-writer"));
            p->setProcessEnvironment(env);
            p->start(QCoreApplication::applicationFilePath(), {path, QString::number(w), QString::number(kRows)});
            ASSERT_TRUE(p->waitForStarted());
            writers.push_back(std::move(p));
        }
        // All at once, the journal not yet there.
        for (auto& p : writers) p->write("go\n");
        for (auto& p : writers) p->waitForBytesWritten();
        for (auto& p : writers) {
            ASSERT_TRUE(p->waitForFinished(60000));
            EXPECT_EQ(p->exitCode(), 0) << "round " << round << ": " << p->readAllStandardError().toStdString();
        }
        TJournal j(path);
        const auto rows = j.Rows();
        ASSERT_TRUE(rows) << j.Error().toStdString();
        EXPECT_EQ(rows->size(), static_cast<std::size_t>(kWriters * kRows)) << "round " << round;
    }
}

// Another run in the middle of writing a journal that is not yet in WAL
// mode (a new journal, or one that stayed in its old mode): SQLite refuses
// the switch at once, without waiting. The journal still opens, and the row
// is written once the other run's transaction ends.
int Hold_A_Write(const QStringList& args)
{
    if (args.size() != 1) return 125;
    int code = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
        db.setDatabaseName(args[0]);
        if (!db.open()) return 125;
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")) ||
            !q.exec(QStringLiteral("INSERT INTO attempts (attempt_id) VALUES ('other run')")))
            return 125;
        std::printf("holding\n");
        std::fflush(stdout);
        QThread::msleep(700);
        if (!q.exec(QStringLiteral("COMMIT"))) code = 125;
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    return code;
}
const bool kHolder = testsupport::Register_Child_Role("journal-holder", &Hold_A_Write);

TEST_F(Journal_Test, OpeningNeverFailsForAWriteInProgress)
{
    ASSERT_TRUE(kHolder);
    {
        TJournal made(Path());
        ASSERT_TRUE(made.Is_Open());
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rollback"));
        db.setDatabaseName(Path());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode = DELETE")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("rollback"));
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(testsupport::kChild_Role_Variable), QStringLiteral("journal-holder"));
    holder.setProcessEnvironment(env);
    holder.start(QCoreApplication::applicationFilePath(), {Path()});
    while (!holder.canReadLine() && holder.waitForReadyRead(30000)) {}
    // (Windows writes its line end as CR LF.)
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("holding")) << holder.readAllStandardError().toStdString();

    TJournal j(Path());
    ASSERT_TRUE(j.Is_Open()) << j.Error().toStdString();
    EXPECT_TRUE(j.Append(Row(QStringLiteral("mine")))) << j.Error().toStdString();
    ASSERT_TRUE(holder.waitForFinished(30000));
    EXPECT_EQ(holder.exitCode(), 0);
    EXPECT_EQ(j.Rows()->size(), 2u);
}

// A run whose process has gone without its row (killed mid-flash, a power
// cut) gets one, "interrupted", from the next station; a run still going
// keeps its mark, and its own row replaces the mark.
TEST_F(Journal_Test, ARunThatDiedWithoutItsRowIsJournalledInterrupted)
{
    QProcess gone;
    qint64 deadPid = 0;
    QObject::connect(&gone, &QProcess::started, [&] { deadPid = gone.processId(); });
    gone.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_list_tests")});
    ASSERT_TRUE(gone.waitForFinished(30000));
    ASSERT_GT(deadPid, 0);
    TJournal j(Path());
    Journal_Row dead = Row(QStringLiteral("dead"));
    dead.host = QSysInfo::machineHostName();
    dead.outcome.clear();
    dead.exit_code.reset();
    Journal_Row live = Row(QStringLiteral("live"));
    live.host = dead.host;
    Journal_Row elsewhere = Row(QStringLiteral("elsewhere"));  // another host's: not ours to judge
    ASSERT_TRUE(j.Mark_In_Progress(dead, deadPid));
    ASSERT_TRUE(j.Mark_In_Progress(live, QCoreApplication::applicationPid()));
    ASSERT_TRUE(j.Mark_In_Progress(elsewhere, 999999999));

    EXPECT_EQ(j.Close_Interrupted(), 1);
    EXPECT_EQ(j.Close_Interrupted(), 0);
    ASSERT_TRUE(j.Append(live));
    const auto rows = j.Rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).attempt_id, QStringLiteral("dead"));
    EXPECT_EQ(rows->at(0).outcome, QStringLiteral("interrupted"));
    EXPECT_EQ(rows->at(0).port, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(rows->at(1).outcome, QStringLiteral("failed"));
    EXPECT_EQ(j.Close_Interrupted(), 0);
    // A row written on a run's behalf yields to the run's own.
    Journal_Row late = live;
    late.outcome = QStringLiteral("interrupted");
    EXPECT_TRUE(j.Append_Unless_Present(late));
    EXPECT_EQ(j.Rows()->at(1).outcome, QStringLiteral("failed"));
}

// A mark is the run's until its own process has gone: a process that got the
// same number later (after a power cut, numbers start again) does not keep
// it, and a mark an older updater left without the start time is judged by
// the number alone.
TEST_F(Journal_Test, AMarkIsClosedWhenItsOwnProcessHasGoneWhoeverHasItsNumberNow)
{
    const qint64 me = QCoreApplication::applicationPid();
    const std::string myTag = platform::Process_Start_Tag(me);
    ASSERT_FALSE(myTag.empty());
    EXPECT_EQ(platform::Process_Start_Tag(me), myTag);
    const struct {
        const char* id;
        const char* tag;  // nullptr: none kept (an older updater's mark)
        bool closed;
    } cases[] = {
        {"this process", "", false},  // "": the tag Mark_In_Progress keeps
        {"an earlier process with this number", "00000000-0000-0000-0000-000000000000/1", true},
        {"an older updater's mark", nullptr, false},
    };
    {
        TJournal j(Path());
        for (const auto& c : cases) {
            Journal_Row r = Row(QLatin1String(c.id));
            r.host = QSysInfo::machineHostName();
            ASSERT_TRUE(j.Mark_In_Progress(r, me)) << j.Error().toStdString();
        }
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tags"));
        db.setDatabaseName(Path());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const auto& c : cases) {
            if (c.tag != nullptr && *c.tag == '\0') continue;
            q.prepare(QStringLiteral("UPDATE in_progress SET pid_start = ? WHERE attempt_id = ?"));
            q.addBindValue(c.tag == nullptr ? QVariant(QMetaType(QMetaType::QString)) : QVariant(QLatin1String(c.tag)));
            q.addBindValue(QLatin1String(c.id));
            ASSERT_TRUE(q.exec());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tags"));
    TJournal j(Path());
    EXPECT_EQ(j.Close_Interrupted(), 1);
    for (const auto& c : cases) EXPECT_EQ(j.Has_Row(QLatin1String(c.id)), c.closed) << c.id;
}

// A journal an older updater made gains what this one needs beside its
// tables, and its version stays: the older updater goes on writing it with
// its own statements, and this one reads its rows.
TEST_F(Journal_Test, AnOlderUpdatersJournalStaysWritableByIt)
{
    QStringList columns;
    for (const QString& c : records::Journal_Columns())
        columns << c + (c == QStringLiteral("exit_code") ? QStringLiteral(" INTEGER") : QStringLiteral(" TEXT"));
    columns.front() += QStringLiteral(" PRIMARY KEY");
    const QString names = records::Journal_Columns().join(QLatin1Char(','));
    const QString marks = QStringList(records::Journal_Columns().size(), QStringLiteral("?")).join(QLatin1Char(','));
    const auto as_older_updater = [&](const std::function<void(QSqlQuery&)>& statements) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
            db.setDatabaseName(Path());
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            statements(q);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("older"));
    };
    const auto exec = [](QSqlQuery& q, const QString& sql, const QVariantList& values = {}) {
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    };
    const auto values = [&](const QString& id) {
        QVariantList v{id};
        for (qsizetype i = 1; i < records::Journal_Columns().size(); ++i) v << QVariant(QMetaType(QMetaType::QString));
        return v;
    };
    as_older_updater([&](QSqlQuery& q) {
        exec(q, QStringLiteral("CREATE TABLE attempts (%1)").arg(columns.join(QStringLiteral(", "))));
        exec(q, QStringLiteral("CREATE TABLE in_progress (%1, pid INTEGER)").arg(columns.join(QStringLiteral(", "))));
        exec(q, QStringLiteral("PRAGMA user_version = 1"));
        exec(q, QStringLiteral("INSERT INTO attempts (%1) VALUES (%2)").arg(names, marks), values(QStringLiteral("older-1")));
    });
    {
        TJournal j(Path());
        ASSERT_TRUE(j.Is_Open()) << j.Error().toStdString();
        EXPECT_EQ(j.Schema(), 1);
        ASSERT_TRUE(j.Append(Row(QStringLiteral("newer-1")))) << j.Error().toStdString();
        ASSERT_TRUE(j.Add_Label(QStringLiteral("older-1"), QStringLiteral("BAY-1"))) << j.Error().toStdString();
    }
    as_older_updater([&](QSqlQuery& q) {
        exec(q, QStringLiteral("PRAGMA user_version"));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), 1);
        exec(q, QStringLiteral("INSERT INTO in_progress (%1,pid) VALUES (%2,?)").arg(names, marks),
             values(QStringLiteral("older-2")) << QVariant(qint64(1)));
        exec(q, QStringLiteral("BEGIN IMMEDIATE"));
        exec(q, QStringLiteral("INSERT INTO attempts (%1) VALUES (%2)").arg(names, marks), values(QStringLiteral("older-2")));
        exec(q, QStringLiteral("DELETE FROM in_progress WHERE attempt_id = ?"), {QStringLiteral("older-2")});
        exec(q, QStringLiteral("COMMIT"));
    });
    TJournal j(Path());
    const auto rows = j.Rows();
    ASSERT_TRUE(rows) << j.Error().toStdString();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->at(0).unit_label, QStringLiteral("BAY-1"));
    EXPECT_EQ(rows->at(2).attempt_id, QStringLiteral("older-2"));
    // The older updater's rows wait for the journal server as this one's do.
    const auto waiting = j.Unforwarded_Rows(QStringLiteral("server-a"), 10);
    ASSERT_TRUE(waiting) << j.Error().toStdString();
    EXPECT_EQ(waiting->size(), 3u);
}

// What a server has is kept by its database identifier: another server
// still lacks the rows; a row marked twice is marked once; the rows a run
// wrote go with the label it had, later labels on their own.
TEST_F(Journal_Test, ForwardedRowsAreKeptPerServer)
{
    TJournal j(Path());
    ASSERT_TRUE(j.Append(Row(QStringLiteral("a"))));
    Journal_Row labelled = Row(QStringLiteral("b"));
    labelled.unit_label = QStringLiteral("AT-RUN");
    ASSERT_TRUE(j.Append(labelled));
    ASSERT_TRUE(j.Add_Label(QStringLiteral("b"), QStringLiteral("LATER")));
    ASSERT_TRUE(j.Add_Label(QStringLiteral("b"), QStringLiteral("LATEST")));

    ASSERT_TRUE(j.Mark_Forwarded(QStringLiteral("A"), {QStringLiteral("a")}));
    ASSERT_TRUE(j.Mark_Forwarded(QStringLiteral("A"), {QStringLiteral("a")}));
    const auto forA = j.Unforwarded_Rows(QStringLiteral("A"), 10);
    ASSERT_TRUE(forA);
    ASSERT_EQ(forA->size(), 1u);
    EXPECT_EQ(forA->at(0).unit_label, QStringLiteral("AT-RUN"));
    EXPECT_EQ(j.Unforwarded_Rows(QStringLiteral("B"), 10)->size(), 2u);
    qint64 place = 0;
    EXPECT_EQ(j.Unforwarded_Rows(QStringLiteral("B"), 1, place, &place)->at(0).attempt_id, QStringLiteral("a"));
    EXPECT_EQ(j.Unforwarded_Rows(QStringLiteral("B"), 10, place, &place)->at(0).attempt_id, QStringLiteral("b"));
    EXPECT_TRUE(j.Unforwarded_Rows(QStringLiteral("B"), 10, place)->empty());
    EXPECT_EQ(j.Unforwarded_Count(QStringLiteral("A")), 1);
    EXPECT_EQ(j.Unforwarded_Count(QStringLiteral("B")), 2);
    EXPECT_EQ(j.Unforwarded_Count({}), 1);  // before any server is reached: rows no server has

    const auto labels = j.Unforwarded_Labels(QStringLiteral("A"), 10);
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), 2u);
    ASSERT_TRUE(j.Mark_Labels_Forwarded(QStringLiteral("A"), {labels->at(0)}));
    const auto rest = j.Unforwarded_Labels(QStringLiteral("A"), 10);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ(rest->at(0).label, QStringLiteral("LATEST"));
    EXPECT_EQ(j.Unforwarded_Labels(QStringLiteral("B"), 10)->size(), 2u);
}

// A label given after the unit's row was written shows in the export, the
// latest one winning; a text a spreadsheet would run as a formula (a label
// scanned or typed, a USB serial number a device chose) is written as text
// in the CSV, exactly in JSON; the exit code stays a number.
TEST_F(Journal_Test, LaterLabelsAreExportedAndNoTextBecomesAFormula)
{
    const struct {
        const char* text;
        const char* csv;
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+41 55", "'+41 55"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTAB", "'\tTAB"},
        {"\rCR", "\"'\rCR\""},
        {"BAY-7", "BAY-7"},
    };
    TJournal j(Path());
    std::vector<Journal_Row> rows;
    for (const auto& c : cases) {
        Journal_Row r = Row(QLatin1String(c.text));
        r.adapter_serial = QLatin1String(c.text);
        r.exit_code = -1;
        ASSERT_TRUE(j.Append(r)) << j.Error().toStdString();
        ASSERT_TRUE(j.Add_Label(r.attempt_id, QStringLiteral("first")));
        ASSERT_TRUE(j.Add_Label(r.attempt_id, QLatin1String(c.text)));
    }
    const auto back = j.Rows();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), std::size(cases));
    const QStringList csv = records::Journal_Csv(*back).split(QStringLiteral("\r\n"));
    const QStringList json = records::Journal_Json_Lines(*back).split(QLatin1Char('\n'));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        const Journal_Row& r = back->at(i);
        EXPECT_EQ(r.unit_label, QLatin1String(cases[i].text));
        const QString line = csv[static_cast<qsizetype>(i) + 1];
        const QString field = QLatin1String(cases[i].csv);
        // attempt_id, then host ..., adapter_serial, unit_label side by side.
        EXPECT_TRUE(line.startsWith(field + QLatin1Char(','))) << line.toStdString();
        EXPECT_TRUE(line.contains(QLatin1Char(',') + field + QLatin1Char(',') + field + QStringLiteral(",1.4.0,"))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral(",failed,-1,"))) << line.toStdString();
        const QJsonObject o = QJsonDocument::fromJson(json[static_cast<qsizetype>(i)].toUtf8()).object();
        EXPECT_EQ(o.value(QStringLiteral("unit_label")).toString(), QLatin1String(cases[i].text));
        EXPECT_EQ(o.value(QStringLiteral("exit_code")), QJsonValue(-1));
    }
}

// A row the journal could not take waits at the end of its run's log and is
// brought back once, as it was; a log whose row was written, and a log that
// is no log of ours, bring back nothing.
TEST_F(Journal_Test, ARowLeftInItsLogIsBroughtBackOnce)
{
    Journal_Row waiting = Row(QStringLiteral("waiting"));
    waiting.unit_label = QStringLiteral("Bay 3, \"left\"");
    const auto log = [this](const QString& name, const QStringList& lines) {
        QFile f(Folder() + QLatin1Char('/') + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        for (const QString& l : lines) f.write(QStringLiteral("%1 %2\n").arg(12.5, 10, 'f', 3).arg(l).toUtf8());
    };
    log(QStringLiteral("2026-12-13T08-00-00.000_ttyUSB0.log"),
        {QStringLiteral("result: failed (exit code 3)"), records::kLogged_Row_Waiting + records::Journal_Json_Line(waiting),
         QStringLiteral("qt warning: late")});
    log(QStringLiteral("2026-12-13T08-01-00.000_ttyUSB1.log"),
        {records::kLogged_Row + records::Journal_Json_Line(Row(QStringLiteral("written")))});
    log(QStringLiteral("notes.log"), {records::kLogged_Row_Waiting + records::Journal_Json_Line(Row(QStringLiteral("stray")))});
    const QString first = Folder() + QStringLiteral("/2026-12-13T08-00-00.000_ttyUSB0.log");
    EXPECT_TRUE(records::Row_Waits_In_Log(first));

    TJournal j(Path());
    EXPECT_EQ(j.Bring_Back_Logged_Rows(Folder()), 1);
    EXPECT_EQ(j.Bring_Back_Logged_Rows(Folder()), 0);
    EXPECT_FALSE(records::Row_Waits_In_Log(first));
    const auto rows = j.Rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(records::Journal_Json_Line(rows->front()), records::Journal_Json_Line(waiting));
}

}  // namespace
