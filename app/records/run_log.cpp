#include "app/records/run_log.h"

#include "app/records/journal.h"
#include "app/records/line_trace.h"
#include "platform/log_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t kDle = 0x10;

// A port name as part of a file name: a device path loses its slashes, a
// Windows port name its device prefix, a network port's URL the characters
// Windows refuses in a name ("rfc2217://host:2217" is "rfc2217_host_2217").
QString File_Part(QString port)
{
    if (port.startsWith(QLatin1Char('/'))) port.remove(0, 1);
    if (port.startsWith(QStringLiteral("\\\\.\\"))) port.remove(0, 4);  // \\.\COM12
    port.replace(QStringLiteral("://"), QStringLiteral("_"));
    for (const QChar c : QStringLiteral("/\\:*?\"<>|")) port.replace(c, QLatin1Char('_'));
    return port.isEmpty() ? QStringLiteral("none") : port;
}

// "none" for the first try, "none-2" for the next.
QString Numbered(const QString& part, int n)
{
    return (n == 1 ? part : part + QLatin1Char('-') + QString::number(n)) + QStringLiteral(".log");
}

void Warn(const QString& what)
{
    std::fprintf(stderr, "orvane-updater: %s; the run goes on without a log\n", what.toLocal8Bit().constData());
}

// A file name as the platform's file operations take it: the system's own
// encoding on POSIX, UTF-8 on Windows (turned into the wide names there, so
// that a profile folder with any characters works).
std::string File_Name(const QString& path)
{
#ifdef _WIN32
    return QDir::toNativeSeparators(path).toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

}  // namespace

QString TRun_Log::Default_Folder()
{
#ifdef _WIN32
    // %LOCALAPPDATA%: the logs stay on this computer, and an uninstall keeps them.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    const QString base = QDir::isAbsolutePath(state) ? state : QDir::homePath() + QStringLiteral("/.local/state");
#endif
    return base + QStringLiteral("/orvane-updater");
}

TRun_Log::TRun_Log(QString folder)
    : folder_(std::move(folder)),
      stamp_(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss.zzz")))
{
    Create();
    writer_ = std::thread([this] { Write_Loop(); });
}

TRun_Log::~TRun_Log()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    if (file_ != nullptr) std::fclose(file_);  // and the lock with it
    Remove_Oldest();
}

void TRun_Log::Create()
{
    if (!QDir().mkpath(folder_)) {
        Warn(QStringLiteral("cannot make the log folder %1").arg(folder_));
        failed_ = true;
        return;
    }
    // Another run may have started in the same millisecond: its file is
    // never opened over, the next free name is taken.
    for (int n = 1; n <= kKept_Files; ++n) {
        const QString path = folder_ + QLatin1Char('/') + stamp_ + QLatin1Char('_') + Numbered(QStringLiteral("none"), n);
        const platform::New_File made = platform::Create_New_File(File_Name(path));
        if (made.taken) continue;
        if (made.file == nullptr) {
            Warn(QStringLiteral("cannot write the log %1 (%2)").arg(path, QString::fromStdString(made.error)));
            failed_ = true;
            return;
        }
        file_ = made.file;
        path_ = path;
        return;
    }
    Warn(QStringLiteral("cannot make a log of its own in %1").arg(folder_));
    failed_ = true;
}

void TRun_Log::Set_Port(const QString& port)
{
    const std::lock_guard write(writeMutex_);
    const std::lock_guard lock(mutex_);
    if (portKnown_ || failed_) return;
    portKnown_ = true;
    // Renamed, never over another file; the open file goes on as it is. A
    // name that cannot be had leaves the log where it is.
    for (int n = 1; n <= kKept_Files; ++n) {
        const QString path = folder_ + QLatin1Char('/') + stamp_ + QLatin1Char('_') + Numbered(File_Part(port), n);
        bool taken = false;
        if (platform::Rename_No_Replace(File_Name(path_), File_Name(path), taken)) {
            path_ = path;
            return;
        }
        if (!taken) return;
    }
}

void TRun_Log::Line(const QString& text)
{
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    char at[32];
    std::snprintf(at, sizeof at, "%10.3f ", s);
    const std::string line = at + text.toStdString();
    const std::lock_guard write(writeMutex_);
    Write_Queued(&line);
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

void TRun_Log::Write_Queued(const std::string* last)
{
    std::deque<Entry> batch;
    std::FILE* f = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (failed_ || file_ == nullptr) return;
        batch.swap(queue_);
        f = file_;
    }
    bool written = true;
    for (const Entry& e : batch) {
        const std::string line = Format(e);
        written = written && std::fputs(line.c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
    }
    if (last != nullptr) written = written && std::fputs(last->c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
    written = written && std::fflush(f) == 0;
    if (written) return;
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    const std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = true;
    queue_.clear();
    Warn(QStringLiteral("writing the log %1 failed (%2)").arg(path_, why));
}

void TRun_Log::Write_Loop()
{
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() || failed_) {
                if (stopping_) return;
                queue_.clear();
                continue;
            }
        }
        const std::lock_guard write(writeMutex_);
        Write_Queued(nullptr);
    }
}

bool TRun_Log::Is_Log_Name(const QString& name)
{
    static const QRegularExpression log(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}\\.\\d{3}_[^/\\\\]+\\.log$"));
    return log.match(name).hasMatch();
}

namespace {

// Whether the log is of a run that did not end well: its result line gives
// another exit code than 0, or it has none (the run was killed).
bool Failed_Run(const QString& path)
{
    constexpr qint64 kTail = 4096;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    if (f.size() > kTail) f.seek(f.size() - kTail);
    const QString tail = QString::fromUtf8(f.readAll());
    const qsizetype at = tail.lastIndexOf(QStringLiteral(" result: "));
    if (at < 0) return true;
    static const QRegularExpression code(QStringLiteral("\\(exit code (\\d+)\\)"));
    const QRegularExpressionMatch m = code.match(tail, at);
    return !m.hasMatch() || m.captured(1) != QStringLiteral("0");
}

}  // namespace

void TRun_Log::Remove_Oldest() const
{
    // By the time of last writing, not by name: the names carry the local
    // time of their start, and the clock may have been behind the newest.
    // This run's own log is always kept.
    QDir dir(folder_);
    const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.log")}, QDir::Files, QDir::Time);
    const QString mine = QFileInfo(path_).fileName();
    int kept = path_.isEmpty() ? 0 : 1;
    for (const QFileInfo& file : files) {
        if (!Is_Log_Name(file.fileName()) || file.fileName() == mine) continue;
        if (kept < kKept_Files) {
            ++kept;
            continue;
        }
        // A failed run's log stays longer, so that it is there when support
        // asks about the journal's row.
        if (file.lastModified().daysTo(QDateTime::currentDateTime()) < kKept_Failed_Days && Failed_Run(file.filePath()))
            continue;
        // A row the journal could not take lives only here until a later
        // run brings it back.
        if (records::Row_Waits_In_Log(file.filePath())) continue;
        // A log whose run still writes it is held: left for a later run.
        platform::Remove_Unless_Held(File_Name(file.filePath()));
    }
}
