/*
 * Runs each forwarding pass as a child process of the updater and keeps what the last pass
 * reported, so a slow or dead server never blocks the caller. Row_Written starts a pass at once,
 * or sets again_ so a new pass follows the running one. Start_Pass launches the process under a
 * time limit and collects its standard output. Pass_Ended takes the last "forward" JSON line to
 * update the waiting count, the problem text and the time since the server was last reached, then
 * emits Changed. Until a pass sends everything, passes repeat after a delay that doubles up to
 * lastRetryMs.
 */
#include "app/records/forwarder.h"

#include <QJsonDocument>

#include <algorithm>

namespace records {

// An unexpected value falls back to the waiting code, so it can never read as all sent (0).
int Forward_Exit_Code(Forward_Status status)
{
    switch (status) {
    case Forward_Status::All_Sent: return kForward_All_Sent;
    case Forward_Status::Waiting: return kForward_Waiting;
    case Forward_Status::Refused: return kForward_Refused;
    case Forward_Status::No_Journal: return kForward_No_Journal;
    }
    return kForward_Waiting;
}

namespace {

QString Status_Name(Forward_Status status)
{
    switch (status) {
    case Forward_Status::All_Sent: return QStringLiteral("all sent");
    case Forward_Status::Waiting: return QStringLiteral("rows waiting");
    case Forward_Status::Refused: return QStringLiteral("refused");
    case Forward_Status::No_Journal: return QStringLiteral("no journal");
    }
    return {};
}

}  // namespace

// This is the line Pass_Ended looks for (event "forward"); a negative waiting count is written as
// null, so a reader can tell an unknown count from 0.
QJsonObject Forward_Event(const Forward_Result& r, const QString& serverName)
{
    QJsonObject e{{"event", "forward"},  {"server", serverName}, {"status", Status_Name(r.status)},
                  {"sent", r.sent},      {"reached", r.reached}, {"exit_code", Forward_Exit_Code(r.status)}};
    e.insert(QStringLiteral("waiting"), r.waiting < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(r.waiting));
    if (!r.message.isEmpty()) e.insert(QStringLiteral("message"), r.message);
    return e;
}

// For example, sent 3 and waiting 2 with server name S gives "3 row(s) sent to the journal server
// S, 2 waiting"; a negative waiting count leaves the tail off.
QString Forward_Text(const Forward_Result& r, const QString& serverName)
{
    QString text = QStringLiteral("%1 row(s) sent to the journal server %2").arg(r.sent).arg(serverName);
    if (r.waiting >= 0) text += QStringLiteral(", %1 waiting").arg(r.waiting);
    return text;
}

// backoffMs_ reads settings_, not the moved-from argument; this works because settings_ is
// declared before backoffMs_ and so is initialised first.
TForwarder::TForwarder(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), backoffMs_(settings_.firstRetryMs)
{
    // Single-shot: retry_ fires once per back-off step, and limit_ is restarted for each pass.
    retry_.setSingleShot(true);
    limit_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &TForwarder::Start_Pass);
    // A pass that hangs (a server that stopped answering mid-way) is ended;
    // what it had not marked goes again.
    connect(&limit_, &QTimer::timeout, this, [this] {
        if (pass_ != nullptr) pass_->kill();
    });
}

// Disconnecting first keeps the finished signal caused by kill from reaching Pass_Ended while the
// object is being destroyed; the process then gets up to 5 s to exit before it is deleted.
TForwarder::~TForwarder()
{
    if (pass_ != nullptr) {
        pass_->disconnect(this);
        pass_->kill();
        pass_->waitForFinished(5000);
        delete pass_;
    }
}

// While a pass runs, only again_ is set, and Pass_Ended starts the next pass. Otherwise any
// pending back-off retry is cancelled, because a pass starts now.
void TForwarder::Row_Written()
{
    if (pass_ != nullptr) {
        again_ = true;
        return;
    }
    retry_.stop();
    Start_Pass();
}

void TForwarder::Start_Pass()
{
    // At most one pass process exists at a time; a retry that fires during a pass does nothing.
    if (pass_ != nullptr) return;
    again_ = false;
    // Clearing again_ and the old output here means only rows written after this point ask for
    // another pass, and only this pass's output is parsed.
    output_.clear();
    pass_ = new QProcess(this);
    pass_->setProcessChannelMode(QProcess::SeparateChannels);
    pass_->setStandardErrorFile(QProcess::nullDevice());
    connect(pass_, &QProcess::readyReadStandardOutput, this, [this] { output_ += pass_->readAllStandardOutput(); });
    connect(pass_, &QProcess::finished, this, &TForwarder::Pass_Ended);
    // A process that fails to start emits no finished signal, so that case is sent through
    // Pass_Ended as a crash with exit code -1; it then counts as unreachable and is retried.
    connect(pass_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) Pass_Ended(-1, QProcess::CrashExit);
    });
    // If the limit fires, the kill it causes ends in finished, then Pass_Ended, as a crash exit.
    limit_.start(settings_.passLimitMs);
    pass_->start(settings_.program, {QStringLiteral("--journal"), QStringLiteral("--forward"), QStringLiteral("--json"),
                                     QStringLiteral("--journal-server"), settings_.conninfo});
}

void TForwarder::Pass_Ended(int exitCode, QProcess::ExitStatus status)
{
    limit_.stop();
    // pass_ is null after the first call, so any second call for the same pass only stops the
    // timer.
    if (pass_ == nullptr) return;
    output_ += pass_->readAllStandardOutput();
    pass_->disconnect(this);
    // deleteLater, because this slot runs inside a signal of that same process object.
    pass_->deleteLater();
    pass_ = nullptr;
    // The pass's last line tells what it did.
    QJsonObject line;
    // Lines that are not JSON objects are skipped, and a later "forward" line replaces an earlier
    // one.
    for (const QByteArray& l : output_.split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(l);
        if (doc.isObject() && doc.object().value(QStringLiteral("event")).toString() == QStringLiteral("forward"))
            line = doc.object();
    }
    // Only a normal exit with code 0 counts as success; a killed pass and exit codes 4, 9 and 10
    // all lead to a retry.
    const bool ok = status == QProcess::NormalExit && exitCode == kForward_All_Sent;
    if (!line.isEmpty()) {
        const QJsonValue w = line.value(QStringLiteral("waiting"));
        // A null "waiting" keeps the count from the previous pass.
        if (w.isDouble()) waiting_ = w.toInt();
        problem_ = ok ? QString() : line.value(QStringLiteral("message")).toString();
        const bool reached = line.value(QStringLiteral("reached")).toBool();
        // The first time the server was not reached is kept across failed passes, not refreshed by
        // each one.
        if (reached) unreachableSince_ = {};
        else if (!unreachableSince_.isValid()) unreachableSince_ = QDateTime::currentDateTimeUtc();
    } else {
        problem_ = QStringLiteral("the forwarding pass ended without saying what it did (exit code %1)").arg(exitCode);
        if (!unreachableSince_.isValid()) unreachableSince_ = QDateTime::currentDateTimeUtc();
    }
    emit Changed();
    // Success with no new rows resets the delay and schedules nothing.
    if (ok && !again_) {
        backoffMs_ = settings_.firstRetryMs;
        return;
    }
    // New rows get a pass at once, whatever this pass's result, and the back-off delay is left
    // unchanged.
    if (again_) {
        Start_Pass();
        return;
    }
    // The current delay is used, then doubled: with the defaults, 1000, 2000 and so on up to
    // 256000 ms, then min(512000, 300000) = 300000 ms from then on.
    retry_.start(backoffMs_);
    backoffMs_ = std::min(backoffMs_ * 2, settings_.lastRetryMs);
}

// Each field is present even before any pass (null), except forward_problem, which is left out
// while it is empty.
QJsonObject TForwarder::Summary_Fields() const
{
    QJsonObject o;
    o.insert(QStringLiteral("forward_waiting"), waiting_ < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(waiting_));
    o.insert(QStringLiteral("server_unreachable_since"),
             unreachableSince_.isValid() ? QJsonValue(Utc_Text(unreachableSince_)) : QJsonValue(QJsonValue::Null));
    if (!problem_.isEmpty()) o.insert(QStringLiteral("forward_problem"), problem_);
    return o;
}

}  // namespace records
