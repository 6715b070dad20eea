// The run log's file: its name and place, its lines, the rotation that keeps
// the newest 100, and a folder that cannot be written (one warning, no log,
// nothing stops).
#include "app/run_log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

QString Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Standard error into a file for the length of the guard.
class Captured_Stderr {
public:
    explicit Captured_Stderr(const QString& file) : saved_(::dup(2))
    {
        std::fflush(stderr);
        std::FILE* f = std::fopen(QFile::encodeName(file).constData(), "w");
        ::dup2(::fileno(f), 2);
        std::fclose(f);
    }
    ~Captured_Stderr()
    {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(Run_Log, LinesGoIntoAFileNamedByTimeAndPort)
{
    QTemporaryDir state;
    const QString folder = state.filePath(QStringLiteral("orvane-updater"));
    QString path;
    {
        TRun_Log log(folder);
        log.Line(QStringLiteral("before the port is known"));
        log.Set_Port(QStringLiteral("/dev/pts/7"));
        log.Line(QStringLiteral("list 0: Enabling BootLoader.....Done"));
        const std::uint8_t request[] = {0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD};
        log.Trace(true, request, log.Start());
        path = log.Path();
    }
    EXPECT_TRUE(path.startsWith(folder + QLatin1Char('/'))) << path.toStdString();
    EXPECT_TRUE(path.endsWith(QStringLiteral("_dev_pts_7.log"))) << path.toStdString();
    const QStringList lines = Read(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" before the port is known")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" list 0: Enabling BootLoader.....Done")));
    EXPECT_EQ(lines[2], QStringLiteral("  0.000000 TX 17 03 00 00 00 02 C6 FD  | Modbus slave 23 function 3 read "
                                       "register 0 count 2, CRC good"));
}

TEST(Run_Log, TheNewestHundredAreKept)
{
    QTemporaryDir folder;
    for (int i = 0; i < 105; ++i) {
        std::ofstream(QFile::encodeName(folder.filePath(QStringLiteral("2020-01-01T00-00-%1.000_COM1.log")
                                                            .arg(i, 3, 10, QLatin1Char('0'))))
                          .constData())
            << "old\n";
    }
    QString mine;
    {
        TRun_Log log(folder.path());
        log.Set_Port(QStringLiteral("COM1"));
        mine = log.Path();
    }
    const QStringList left = QDir(folder.path()).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    EXPECT_EQ(left.size(), 100);
    EXPECT_TRUE(QFile::exists(mine));
    EXPECT_EQ(left.front(), QStringLiteral("2020-01-01T00-00-006.000_COM1.log"));  // 000..005 went
}

TEST(Run_Log, AFolderThatCannotBeWrittenCostsOneWarning)
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("orvane-updater"));
    std::ofstream(QFile::encodeName(blocker).constData()) << "a file where the folder should be\n";
    const QString err = dir.filePath(QStringLiteral("stderr.txt"));
    {
        const Captured_Stderr capture(err);
        TRun_Log log(blocker);
        log.Line(QStringLiteral("one"));
        log.Set_Port(QStringLiteral("COM1"));
        log.Line(QStringLiteral("two"));
        EXPECT_EQ(log.Path(), QString());
    }
    const QStringList warnings = Read(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(warnings.size(), 1) << Read(err).toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("the run goes on without a log")));
}

}  // namespace
