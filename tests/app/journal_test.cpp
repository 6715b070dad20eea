// The journal: rows as written, read back and exported, a journal of a newer
// updater left alone, writers at once, and the rows of runs that died.
#include "app/records/journal.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using records::Journal_Row;
using records::TJournal;

class Journal_Test : public ::testing::Test {
protected:
    QString Path() const { return dir_.filePath(QStringLiteral("journal.sqlite")); }

    static Journal_Row Row(const QString& id, const QString& start = QStringLiteral("2026-12-13T08:00:00Z"))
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

// A station's runs end together: every row is written, none waits for ever.
TEST_F(Journal_Test, WritersAtOnceEachWriteTheirRows)
{
    constexpr int kRows = 40;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([this, w, &failed] {
            for (int i = 0; i < kRows; ++i) {
                // A run opens the journal for its one row.
                TJournal j(Path());
                if (!j.Append(Row(QStringLiteral("%1-%2").arg(w).arg(i)))) ++failed;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    TJournal j(Path());
    const auto rows = j.Rows();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u * kRows);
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
}

}  // namespace
