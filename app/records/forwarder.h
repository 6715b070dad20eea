#pragma once
// Forwarding that never holds anyone up: each pass over the journal is a
// process of its own (`orvane-updater --journal --forward --json`), so that
// its connect and name look-up never block the window or the station, and a
// pass can be ended at any moment (a batch sent and not yet marked goes
// again, and the server keeps one copy).
//
// The station forwards after each row, and while rows wait, again after
// 1 s, 2 s, 4 s ... up to 5 min; a pass that leaves nothing waiting starts
// the back-off afresh.

#include "app/records/forward.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QTimer>

namespace records {

// Exit codes of `--journal --forward`: never 0 while rows wait.
enum Forward_Exit : int {
    kForward_All_Sent = 0,     // the server has every row
    kForward_No_Journal = 4,   // the local journal cannot be read
    kForward_Waiting = 9,      // rows wait: the server cannot be reached (or the connection broke)
    kForward_Refused = 10,     // the server refused us: password, certificate, schema, table, rights
};
int Forward_Exit_Code(Forward_Status status);

// The pass's line, as `--journal --forward --json` prints it (event
// "forward": server, status, sent, waiting, reached, message), and the same
// for a person.
QJsonObject Forward_Event(const Forward_Result& result, const QString& serverName);
QString Forward_Text(const Forward_Result& result, const QString& serverName);

class TForwarder : public QObject {
    Q_OBJECT
public:
    struct Settings {
        QString program;   // the updater, whose --journal --forward is a pass
        QString conninfo;  // the server (no password)
        int firstRetryMs = 1000;
        int lastRetryMs = 5 * 60 * 1000;
        int passLimitMs = 2 * 60 * 1000;  // a pass still going after this is ended
    };

    explicit TForwarder(Settings settings, QObject* parent = nullptr);
    // Ends a pass in progress (its batch goes again next time).
    ~TForwarder() override;
    TForwarder(const TForwarder&) = delete;
    TForwarder& operator=(const TForwarder&) = delete;

    // A row has been written: a pass now, or right after the one in progress.
    void Row_Written();

    // Rows the server does not have, as the last pass counted them; -1
    // before any pass ended.
    int Waiting() const { return waiting_; }
    // Since when the server has not been reached (invalid while it is).
    const QDateTime& Unreachable_Since() const { return unreachableSince_; }
    // Why rows wait, from the last pass; empty when none wait.
    const QString& Problem() const { return problem_; }
    // For the station's summary: forward_waiting, server_unreachable_since
    // (ISO 8601 UTC or null), forward_problem.
    QJsonObject Summary_Fields() const;

signals:
    void Changed();

private:
    void Start_Pass();
    void Pass_Ended(int exitCode, QProcess::ExitStatus status);

    Settings settings_;
    QProcess* pass_ = nullptr;
    QTimer retry_;
    QTimer limit_;
    QByteArray output_;
    int backoffMs_;
    bool again_ = false;
    int waiting_ = -1;
    QDateTime unreachableSince_;
    QString problem_;
};

}  // namespace records
