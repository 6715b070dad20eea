/*
 * Writes one run's log through a writer thread started in the constructor: Line and Trace only
 * queue entries, and the thread formats and writes them in batches. The file is opened on the
 * first Set_Port call, or by the destructor with no port, so entries wait in the queue until then.
 * A folder or file that cannot be made, or a failed write, sets failed_, warns once on stderr and
 * drops every later entry. The destructor lets the writer drain the queue, closes the file, then
 * removes all but the newest kKept_Files logs by name.
 */
#include "app/run_log.h"

#include "app/line_trace.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint8_t kDle = 0x10;

// A port name as part of a file name: a device path loses its slashes.
QString File_Part(QString port)
{
    // "/dev/ttyUSB0" loses its leading slash and becomes "dev_ttyUSB0"; an empty port becomes
    // "none".
    if (port.startsWith(QLatin1Char('/'))) port.remove(0, 1);
    port.replace(QLatin1Char('/'), QLatin1Char('_'));
    port.replace(QLatin1Char('\\'), QLatin1Char('_'));
    return port.isEmpty() ? QStringLiteral("none") : port;
}

void Warn(const QString& what)
{
    std::fprintf(stderr, "orvane-updater: %s; the run goes on without a log\n", what.toLocal8Bit().constData());
}

}  // namespace

QString TRun_Log::Default_Folder()
{
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    const QString base = QDir::isAbsolutePath(state) ? state : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/orvane-updater");
}

TRun_Log::TRun_Log(QString folder)
    : folder_(std::move(folder)),
      stamp_(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss.zzz")))
{
    // The writer waits until file_ is set, so entries logged before the port is known are kept,
    // not lost.
    writer_ = std::thread([this] { Write_Loop(); });
}

TRun_Log::~TRun_Log()
{
    // With an empty port the name ends in "_none.log"; if a port was already set this does
    // nothing.
    Set_Port(QString());  // a run that never knew its port still leaves its log
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The writer returns only once the queue is empty, so the file is never closed under it.
    writer_.join();
    if (file_ != nullptr) std::fclose(file_);
    Remove_Oldest();
}

void TRun_Log::Set_Port(const QString& port)
{
    const std::lock_guard lock(mutex_);
    if (portKnown_) return;
    portKnown_ = true;
    if (!QDir().mkpath(folder_)) {
        Warn(QStringLiteral("cannot make the log folder %1").arg(folder_));
        failed_ = true;
        return;
    }
    path_ = folder_ + QLatin1Char('/') + stamp_ + QLatin1Char('_') + File_Part(port) + QStringLiteral(".log");
    // The 'e' flag asks for close-on-exec, so child processes do not inherit the descriptor.
    file_ = std::fopen(QFile::encodeName(path_).constData(), "we");
    if (file_ == nullptr) {
        Warn(QStringLiteral("cannot write the log %1 (%2)").arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
        failed_ = true;
        path_.clear();
        return;
    }
    // Entries queued before the file existed go out now.
    wake_.notify_one();  // what was kept can go out now
}

void TRun_Log::Line(const QString& text)
{
    // For example, 2.5 s after the start the prefix is "     2.500 ".
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    char at[32];
    std::snprintf(at, sizeof at, "%10.3f ", s);
    Entry e;
    e.text = at + text.toStdString();
    Enqueue(std::move(e));
}

void TRun_Log::Trace(bool sent, std::span<const std::uint8_t> bytes, Clock::time_point at)
{
    Entry e;
    e.trace = true;
    e.sent = sent;
    e.bytes.assign(bytes.begin(), bytes.end());
    e.at = at;
    Enqueue(std::move(e));
}

std::string TRun_Log::Format(const Entry& e)
{
    if (!e.trace) return e.text;
    // A Modbus request begins with its slave; replies begin with the same.
    if (e.sent && !e.bytes.empty() && e.bytes[0] != kDle) lastSlave_ = e.bytes[0];
    const std::string reading = e.sent ? trace::Decode_Sent(e.bytes) : trace::Decode_Received(e.bytes, lastSlave_);
    return trace::Trace_Line(std::chrono::duration_cast<std::chrono::microseconds>(e.at - start_), e.sent, e.bytes,
                             reading);
}

QString TRun_Log::Path() const
{
    const std::lock_guard lock(mutex_);
    return path_;
}

void TRun_Log::Enqueue(Entry entry)
{
    {
        const std::lock_guard lock(mutex_);
        if (failed_) return;
        queue_.push_back(std::move(entry));
    }
    wake_.notify_one();
}

void TRun_Log::Write_Loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // Before the file exists, entries only pile up: the writer wakes for them once Set_Port
        // opens it.
        wake_.wait(lock, [this] { return stopping_ || (file_ != nullptr && !queue_.empty()); });
        if (file_ == nullptr || failed_) {
            if (stopping_) return;
            continue;
        }
        std::deque<Entry> batch;
        // The batch is written without mutex_, so Line and Trace never wait on file I/O.
        batch.swap(queue_);
        std::FILE* const f = file_;
        lock.unlock();
        bool written = true;
        for (const Entry& e : batch) {
            const std::string line = Format(e);
            // After the first failed write, the rest of the batch is skipped.
            written = written && std::fputs(line.c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
        }
        written = written && std::fflush(f) == 0;
        lock.lock();
        if (!written && !failed_) {
            failed_ = true;
            queue_.clear();
            Warn(QStringLiteral("writing the log %1 failed (%2)").arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
        }
        // Entries that came in while writing keep the loop going after a stop.
        if (stopping_ && queue_.empty()) return;
    }
}

void TRun_Log::Remove_Oldest() const
{
    // Names begin with the start time, so they sort oldest first.
    QDir dir(folder_);
    const QStringList logs = dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    // With 103 logs, i runs 0 to 2 and the three oldest names go.
    for (qsizetype i = 0; i + kKept_Files < logs.size(); ++i) dir.remove(logs[i]);
}
