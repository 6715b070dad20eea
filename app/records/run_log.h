#pragma once
// The log of one run, for support: one file per run in
// $XDG_STATE_HOME/orvane-updater/ (by default ~/.local/state/orvane-updater/),
// named by the run's start time and its port. Each line carries its time from
// the start. With the trace on, every byte sent and received goes in too,
// with a microsecond time, its direction and a reading of the frame.
//
// The file is made when the run starts (a run killed during the scan still
// leaves its log), never over another run's file, and renamed once the port
// is known. A line is in the file when Line() returns, so a killed run loses
// at most the trace bytes still on their way: those go through a writer
// thread of the log's own, off the exchange's path. A folder or file that
// cannot be written costs one warning on standard error, after which the run
// goes on without a log. The newest 100 logs are kept, and beyond them the
// logs of failed runs for 90 days: the oldest by their time of last writing go, never a log whose run still holds it, never a file
// whose name is not a log's, never a log whose journal row is not yet in the
// journal.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

class TRun_Log {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kKept_Files = 100;
    // Beyond the newest files, a failed run's log is kept this long.
    static constexpr int kKept_Failed_Days = 90;

    // The folder of the logs: $XDG_STATE_HOME/orvane-updater, or
    // ~/.local/state/orvane-updater when the variable is unset or not absolute;
    // on Windows %LOCALAPPDATA%\orvane-updater.
    static QString Default_Folder();

    // A log that starts now, in a file named by its start and no port yet.
    explicit TRun_Log(QString folder = Default_Folder());
    // Writes what is left, closes the file and leaves the newest files.
    ~TRun_Log();
    TRun_Log(const TRun_Log&) = delete;
    TRun_Log& operator=(const TRun_Log&) = delete;

    // Renames the file after the port ("COM1", or a device path). Only the
    // first call counts.
    void Set_Port(const QString& port);
    // One line with its time from the start; in the file on return.
    void Line(const QString& text);
    // One trace line: the bytes as sent or read at `at`, with their reading
    // (a reply is read against the slave of the last request sent).
    void Trace(bool sent, std::span<const std::uint8_t> bytes, Clock::time_point at);

    // The file's path; empty when it cannot be made.
    QString Path() const;
    // Whether `name` is a log's file name: its start time, a port part and
    // ".log". Nothing else in the folder is ever removed.
    static bool Is_Log_Name(const QString& name);
    Clock::time_point Start() const { return start_; }

private:
    // A line as it goes to the writer: text, or the raw bytes of a trace
    // line, which the writer reads and formats off the exchange's path.
    struct Entry {
        std::string text;
        bool trace = false;
        bool sent = false;
        std::vector<std::uint8_t> bytes;
        Clock::time_point at;
    };
    void Create();
    void Enqueue(Entry entry);
    // Writes what is queued, then `last` when given, and flushes. Holds
    // writeMutex_.
    void Write_Queued(const std::string* last);
    void Write_Loop();
    std::string Format(const Entry& e);
    void Remove_Oldest() const;

    const QString folder_;
    const Clock::time_point start_ = Clock::now();
    const QString stamp_;  // the start time in the file name

    // Held by whoever writes to the file (a Line() or the writer thread),
    // so that lines go in in the order they were logged.
    std::mutex writeMutex_;
    std::uint8_t lastSlave_ = 0;  // under writeMutex_

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    QString path_;
    std::FILE* file_ = nullptr;  // locked for as long as the run holds it
    bool portKnown_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread writer_;
};
