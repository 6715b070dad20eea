#pragma once
// Programs a test starts: the updater and the virtual unit (orvane-sim) as
// processes of their own, each with the test's own state folder.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// A program started with XDG_STATE_HOME in the test's own folder.
inline std::unique_ptr<QProcess> Start(const QString& program, const QStringList& args, const QString& stateHome)
{
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(program, args);
    EXPECT_TRUE(p->waitForStarted()) << program.toStdString();
    return p;
}

// orvane-sim with the package's images, its line known from its first line.
class Sim {
public:
    explicit Sim(const QString& stateHome, const QStringList& options = {})
        : report_(dir_.filePath(QStringLiteral("report.json"))),
          process_(Start(QStringLiteral(ORVANE_SIM_PATH),
                         QStringList{"--report", report_, "--package", QStringLiteral(ORVANE_SOURCE_DIR "/resources/package")} + options,
                         stateHome))
    {
        while (!process_->canReadLine() && process_->waitForReadyRead(10000)) {
        }
        const QString first = QString::fromLocal8Bit(process_->readLine()).trimmed();
        EXPECT_TRUE(first.startsWith(QStringLiteral("PTY "))) << first.toStdString();
        line_ = first.mid(4);
    }
    const QString& Line() const { return line_; }
    // Stops the unit and reads its report.
    QJsonObject Stop()
    {
        process_->terminate();
        EXPECT_TRUE(process_->waitForFinished(10000));
        QFile f(report_);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }

private:
    QTemporaryDir dir_;
    QString report_;
    std::unique_ptr<QProcess> process_;
    QString line_;
};

}  // namespace testsupport
