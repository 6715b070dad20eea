// The run log's file: made at the start and renamed after the port, its lines
// in the file as soon as they are logged, never a file of another run's
// opened over, the rotation that keeps the newest 100, and a folder that
// cannot be written (one warning, no log, nothing stops).
#include "app/records/journal.h"
#include "app/records/run_log.h"

#include "tests/support/captured_stream.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>

namespace {

QString Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList Lines_Of(const QString& path)
{
    return Read(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(Run_Log, MadeAtTheStartRenamedAfterThePortEveryLineWrittenAtOnce)
{
    QTemporaryDir state;
    const QString folder = state.filePath(QStringLiteral("orvane-updater"));
    QString path;
    {
        TRun_Log log(folder);
        const QString first = log.Path();
        EXPECT_TRUE(first.endsWith(QStringLiteral("_none.log"))) << first.toStdString();
        // A run killed now (during the scan) leaves this line.
        log.Line(QStringLiteral("before the port is known"));
        ASSERT_EQ(Lines_Of(first).size(), 1);
        log.Set_Port(QStringLiteral("/dev/pts/7"));
        log.Set_Port(QStringLiteral("COM9"));  // only the first counts
        log.Line(QStringLiteral("list 0: Enabling BootLoader.....Done"));
        const std::uint8_t request[] = {0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD};
        log.Trace(true, request, log.Start());
        path = log.Path();
        EXPECT_FALSE(QFile::exists(first));
        // The two lines are in; the trace line may be too, from the writer.
        EXPECT_GE(Lines_Of(path).size(), 2);
    }
    EXPECT_TRUE(path.startsWith(folder + QLatin1Char('/'))) << path.toStdString();
    EXPECT_TRUE(path.endsWith(QStringLiteral("_dev_pts_7.log"))) << path.toStdString();
    const QStringList lines = Lines_Of(path);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" before the port is known")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" list 0: Enabling BootLoader.....Done")));
    EXPECT_EQ(lines[2], QStringLiteral("  0.000000 TX 17 03 00 00 00 02 C6 FD  | Modbus slave 23 function 3 read "
                                       "register 0 count 2, CRC good"));
}

// Runs started in the same millisecond on the same port (a script starting
// several at once) each keep a file of their own.
TEST(Run_Log, RunsStartedTogetherNeverShareAFile)
{
    QTemporaryDir folder;
    constexpr int kRuns = 30;
    std::vector<std::unique_ptr<TRun_Log>> logs;
    for (int i = 0; i < kRuns; ++i) logs.push_back(std::make_unique<TRun_Log>(folder.path()));
    std::vector<QString> paths;
    for (int i = 0; i < kRuns; ++i) {
        logs[i]->Set_Port(QStringLiteral("COM1"));
        logs[i]->Line(QStringLiteral("run %1").arg(i));
        paths.push_back(logs[i]->Path());
    }
    logs.clear();
    EXPECT_EQ(std::set<QString>(paths.begin(), paths.end()).size(), std::size_t{kRuns});
    for (int i = 0; i < kRuns; ++i) {
        const QStringList lines = Lines_Of(paths[i]);
        ASSERT_EQ(lines.size(), 1) << paths[i].toStdString();
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" run %1").arg(i))) << paths[i].toStdString();
    }
}

// The newest 100 logs by their time of writing are kept; names tell nothing
// (the clock may have been set back since), a log another run still holds
// stays, and a file whose name is no log's is never touched.
TEST(Run_Log, RotationKeepsTheNewestWrittenAndNothingElseGoes)
{
    QTemporaryDir folder;
    const QDateTime now = QDateTime::currentDateTime();
    const auto make = [&](const QString& name, const QDateTime& written,
                          const char* text = "  9.000 result: upgraded (exit code 0) after 9.0 s\n") {
        const QString path = folder.filePath(name);
        std::ofstream(QFile::encodeName(path).constData()) << "  0.000 run: x\n" << text;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        EXPECT_TRUE(f.setFileTime(written, QFileDevice::FileModificationTime));
        return path;
    };
    // Named and written a year ahead: a clock that was wrong, or set back.
    for (int i = 0; i < 100; ++i) {
        make(QStringLiteral("2099-01-01T00-00-%1.000_COM1.log").arg(i, 2, 10, QLatin1Char('0')),
             now.addYears(1).addSecs(i));
    }
    const QString recent = make(QStringLiteral("2001-01-01T00-00-00.000_COM1.log"), now.addYears(2));
    const QString stale = make(QStringLiteral("2001-01-01T00-00-01.000_COM1.log"), now.addYears(-5));
    const QString held = make(QStringLiteral("2001-01-01T00-00-02.000_COM1.log"), now.addYears(-5));
    const QString notes = make(QStringLiteral("notes.log"), now.addYears(-5));
    // Beyond the newest, a failed run's log stays for 90 days, and so does a
    // killed run's (no result line); a good run's does not.
    const QString failedRecently = make(QStringLiteral("2001-01-01T00-00-03.000_COM1.log"), now.addDays(-30),
                                        "  9.000 result: failed (exit code 3) after 9.0 s\n");
    const QString killedRecently = make(QStringLiteral("2001-01-01T00-00-04.000_COM1.log"), now.addDays(-30),
                                        "  5.000 list 3: Sending New Firmware......\n");
    const QString failedLongAgo = make(QStringLiteral("2001-01-01T00-00-05.000_COM1.log"), now.addDays(-91),
                                       "  9.000 result: failed (exit code 3) after 9.0 s\n");
    const QString passedRecently = make(QStringLiteral("2001-01-01T00-00-06.000_COM1.log"), now.addDays(-30));
    // A log whose row the journal could not take stays until the journal
    // has it, however old.
    const auto waiting = [](const char* id) {
        records::Journal_Row row;
        row.attempt_id = QLatin1String(id);
        return QStringLiteral("  9.000 result: upgraded (exit code 0) after 9.0 s\n  9.001 %1%2\n")
            .arg(records::kLogged_Row_Waiting, records::Journal_Json_Line(row))
            .toStdString();
    };
    const std::string rowWaits = waiting("waits");
    const std::string rowBack = waiting("back");
    const QString stillWaiting = make(QStringLiteral("2001-01-01T00-00-07.000_COM1.log"), now.addYears(-5), rowWaits.c_str());
    const QString broughtBack = make(QStringLiteral("2001-01-01T00-00-08.000_COM1.log"), now.addYears(-5), rowBack.c_str());
    {
        // The second's row reached the journal later.
        records::TJournal journal(folder.filePath(QStringLiteral("journal.sqlite")));
        records::Journal_Row back;
        back.attempt_id = QStringLiteral("back");
        ASSERT_TRUE(journal.Append(back)) << journal.Error().toStdString();
    }
    const int holder = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    QString mine;
    {
        TRun_Log log(folder.path());
        log.Set_Port(QStringLiteral("COM1"));
        mine = log.Path();
    }
    ::close(holder);
    for (const QString& kept : {mine, recent, held, notes, failedRecently, killedRecently, stillWaiting})
        EXPECT_TRUE(QFile::exists(kept)) << kept.toStdString();
    for (const QString& gone : {stale, failedLongAgo, passedRecently, broughtBack})
        EXPECT_FALSE(QFile::exists(gone)) << gone.toStdString();
    // With this run's and the newest, 98 of the hundred written ahead stay:
    // the two written first went.
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("2099-01-01T00-00-00.000_COM1.log"))));
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("2099-01-01T00-00-01.000_COM1.log"))));
    EXPECT_EQ(QDir(folder.path()).entryList({QStringLiteral("2099-*.log")}, QDir::Files).size(), 98);
}

TEST(Run_Log, AFolderThatCannotBeWrittenCostsOneWarning)
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("orvane-updater"));
    std::ofstream(QFile::encodeName(blocker).constData()) << "a file where the folder should be\n";
    testsupport::Captured err(2);
    {
        TRun_Log log(blocker);
        log.Line(QStringLiteral("one"));
        log.Set_Port(QStringLiteral("COM1"));
        log.Line(QStringLiteral("two"));
        EXPECT_EQ(log.Path(), QString());
    }
    err.Restore();
    const QStringList warnings = err.Text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(warnings.size(), 1) << err.Text().toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("the run goes on without a log")));
}

}  // namespace
