// bare-master: the updater's receive design on Windows with nothing else
// around it, for measuring what Wine (or Windows) itself costs a run.
//
//   bare-master.exe COMn RECORD
//
// RECORD is what a virtual unit took from a whole run of the updater
// (orvane-sim --record): one request a line, the pause before it in ms, its
// bytes in hex and its reply's length. The master sends the same requests
// to a fresh unit at the run's pace: a request follows the reply before it
// once the receive thread has handed it on (after the read interval's
// silence), and a pause longer than that in the run (a prescribed wait, a
// status poll's pace, a time-out the updater waited out) is kept whole.
//
// The port is opened as the updater opens it (overlapped, no sharing, 115200
// 8N1, reads that return what is queued), each frame goes out with DTR
// dropped around it as the updater's do, and the receive thread waits as
// the updater's does: an overlapped WaitCommEvent beside a stop event, the
// input queue deciding whether bytes are there (Wine ends comm event waits
// early and empty), then the read interval's silence before the burst is
// handed to the master's thread. No Qt, no event loop, no conditions.
//
// Prints "bare master: N exchanges, T ms" and exits 0; 1 when the port or
// the record cannot be used; 2 when a reply's length differs from the run's
// (the unit did not follow the run: nothing was measured).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kRead_Interval_Ms = 10;  // the updater's
constexpr double kOwn_Wait_Above_Ms = kRead_Interval_Ms + 3.0;
constexpr DWORD kReply_Limit_Ms = 2000;
constexpr DWORD kWrite_Limit_Ms = 2000;

struct Taken {
    double pauseMs = 0;
    std::vector<std::uint8_t> wire;
    std::size_t replyBytes = 0;
};

bool Read_Record(const char* path, std::vector<Taken>& out)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        Taken t;
        std::string hex;
        if (!(fields >> t.pauseMs >> hex >> t.replyBytes) || hex.size() % 2 != 0 ||
            hex.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            return false;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            t.wire.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(t));
    }
    return !out.empty();
}

// Owns a handle from CreateEvent or CreateFile.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle()
    {
        if (h_ != nullptr) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

bool Queued(HANDLE port, DWORD& bytes)
{
    COMSTAT status{};
    DWORD errors = 0;
    if (!::ClearCommError(port, &errors, &status)) return false;
    bytes = status.cbInQue;
    return true;
}

// The receive thread: wakes on the port, reads what is queued, and hands
// the burst on after the read interval's silence.
class Receiver {
public:
    explicit Receiver(HANDLE port)
        : port_(port), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          commEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          handed_(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        if (stop_ && commEvent_ && readEvent_ && handed_ && ::SetCommMask(port_, EV_RXCHAR | EV_ERR))
            thread_ = std::thread([this] { Run(); });
    }
    ~Receiver()
    {
        if (!thread_.joinable()) return;
        ::SetEvent(stop_.Get());
        thread_.join();
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool Running() const { return thread_.joinable(); }

    // The bytes handed on so far, after waiting at most `limitMs` for the
    // next hand-over; false when none came.
    bool Next(DWORD limitMs, std::size_t& total)
    {
        if (::WaitForSingleObject(handed_.Get(), limitMs) != WAIT_OBJECT_0) return false;
        const std::lock_guard lock(mutex_);
        total = total_;
        return true;
    }

private:
    enum class Wake { Bytes, Silence, Stop };

    Wake Wait(DWORD limitMs)
    {
        const auto due = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            if (::WaitForSingleObject(stop_.Get(), 0) == WAIT_OBJECT_0) return Wake::Stop;
            bool endedAtOnce = false;
            if (!pending_) {
                ::ResetEvent(commEvent_.Get());
                waitOv_ = OVERLAPPED{};
                waitOv_.hEvent = commEvent_.Get();
                mask_ = 0;
                if (::WaitCommEvent(port_, &mask_, &waitOv_)) {
                    endedAtOnce = true;
                } else if (::GetLastError() == ERROR_IO_PENDING) {
                    pending_ = true;
                } else if (::GetLastError() == ERROR_OPERATION_ABORTED) {
                    endedAtOnce = true;
                } else {
                    return Wake::Stop;
                }
            }
            DWORD queued = 0;
            if (!Queued(port_, queued)) return Wake::Stop;
            if (queued > 0) return Wake::Bytes;
            DWORD left = INFINITE;
            if (limitMs != INFINITE) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
                left = ms > 0 ? static_cast<DWORD>(ms) : 0;
            }
            if (endedAtOnce) {
                if (left == 0) return Wake::Silence;
                if (::WaitForSingleObject(stop_.Get(), std::min<DWORD>(left, 1)) == WAIT_OBJECT_0) return Wake::Stop;
                continue;
            }
            const HANDLE handles[2] = {stop_.Get(), commEvent_.Get()};
            switch (::WaitForMultipleObjects(2, handles, FALSE, left)) {
            case WAIT_OBJECT_0 + 1: {
                pending_ = false;
                DWORD ignored = 0;
                ::GetOverlappedResult(port_, &waitOv_, &ignored, FALSE);
                continue;
            }
            case WAIT_TIMEOUT: return Queued(port_, queued) && queued > 0 ? Wake::Bytes : Wake::Silence;
            default: return Wake::Stop;
            }
        }
    }

    // Reads what is queued; the count, or -1 when the port failed.
    long Read()
    {
        DWORD queued = 0;
        if (!Queued(port_, queued)) return -1;
        const DWORD want = std::min<DWORD>(queued, sizeof buffer_);
        if (want == 0) return 0;
        OVERLAPPED ov{};
        ov.hEvent = readEvent_.Get();
        ::ResetEvent(readEvent_.Get());
        if (!::ReadFile(port_, buffer_, want, nullptr, &ov)) {
            if (::GetLastError() != ERROR_IO_PENDING) return -1;
            if (::WaitForSingleObject(readEvent_.Get(), 1000) != WAIT_OBJECT_0) return -1;
        }
        DWORD got = 0;
        if (!::GetOverlappedResult(port_, &ov, &got, FALSE)) return -1;
        return static_cast<long>(got);
    }

    void Run()
    {
        for (;;) {
            if (Wait(INFINITE) != Wake::Bytes) break;
            std::size_t have = 0;
            Wake w = Wake::Bytes;
            while (w == Wake::Bytes) {
                const long n = Read();
                if (n < 0) return Cancel();
                have += static_cast<std::size_t>(n);
                w = Wait(kRead_Interval_Ms);
            }
            if (w == Wake::Stop) break;
            if (have == 0) continue;
            {
                const std::lock_guard lock(mutex_);
                total_ += have;
            }
            ::SetEvent(handed_.Get());
        }
        Cancel();
    }

    void Cancel()
    {
        if (!pending_) return;
        ::CancelIoEx(port_, &waitOv_);
        DWORD ignored = 0;
        ::GetOverlappedResult(port_, &waitOv_, &ignored, TRUE);
        pending_ = false;
    }

    HANDLE port_;
    Handle stop_;
    Handle commEvent_;
    Handle readEvent_;
    Handle handed_;
    OVERLAPPED waitOv_{};
    DWORD mask_ = 0;
    bool pending_ = false;
    std::uint8_t buffer_[4096]{};
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::thread thread_;
};

bool Configure(HANDLE port)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) return false;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!::SetCommState(port, &dcb)) return false;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;  // a read returns what is queued
    if (!::SetCommTimeouts(port, &timeouts)) return false;
    ::PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

bool Write(HANDLE port, HANDLE done, const std::vector<std::uint8_t>& bytes)
{
    OVERLAPPED ov{};
    ov.hEvent = done;
    ::ResetEvent(done);
    if (!::WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov)) {
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        if (::WaitForSingleObject(done, kWrite_Limit_Ms) != WAIT_OBJECT_0) {
            ::CancelIoEx(port, &ov);
            DWORD ignored = 0;
            ::GetOverlappedResult(port, &ov, &ignored, TRUE);
            return false;
        }
    }
    DWORD written = 0;
    return ::GetOverlappedResult(port, &ov, &written, FALSE) && written == bytes.size();
}

void Sleep_Until(Clock::time_point due)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left <= 0) return;
        ::Sleep(static_cast<DWORD>(left));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare-master COMn RECORD\n");
        return 1;
    }
    std::vector<Taken> record;
    if (!Read_Record(argv[2], record)) {
        std::fprintf(stderr, "bare master: no record of requests in %s\n", argv[2]);
        return 1;
    }
    // The updater runs the system timer at 1 ms while a port is open.
    const bool fineTimer = ::timeBeginPeriod(1) == TIMERR_NOERROR;
    const std::string device = std::string("\\\\.\\") + argv[1];
    Handle port(::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    Handle written(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!port || !written || !Configure(port.Get())) {
        std::fprintf(stderr, "bare master: cannot open %s (error %lu)\n", argv[1], ::GetLastError());
        return 1;
    }
    int result = 0;
    const auto started = Clock::now();
    unsigned exchanges = 0;
    {
        Receiver receiver(port.Get());
        if (!receiver.Running()) {
            std::fprintf(stderr, "bare master: no receive thread\n");
            return 1;
        }
        Clock::time_point quietSince = started;
        std::size_t handed = 0;
        std::size_t index = 0;
        for (const Taken& t : record) {
            ++index;
            if (t.pauseMs > kOwn_Wait_Above_Ms)
                Sleep_Until(quietSince + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double, std::milli>(t.pauseMs)));
            const auto sent = Clock::now();
            // As the updater sends a frame: DTR dropped while it goes out.
            ::EscapeCommFunction(port.Get(), CLRDTR);
            const bool wrote = Write(port.Get(), written.Get(), t.wire);
            ::EscapeCommFunction(port.Get(), SETDTR);
            if (!wrote) {
                std::fprintf(stderr, "bare master: the line failed at request %zu\n", index);
                result = 1;
                break;
            }
            quietSince = sent;
            if (t.replyBytes == 0) continue;
            std::size_t total = handed;
            while (total - handed < t.replyBytes) {
                if (!receiver.Next(kReply_Limit_Ms, total)) break;
            }
            if (total - handed != t.replyBytes) {
                std::fprintf(stderr, "bare master: request %zu: %zu reply bytes, the run had %zu\n", index,
                             total - handed, t.replyBytes);
                result = 2;
                break;
            }
            handed = total;
            quietSince = Clock::now();
            ++exchanges;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (fineTimer) ::timeEndPeriod(1);
    if (result != 0) return result;
    std::printf("bare master: %u exchanges, %.0f ms\n", exchanges, ms);
    return 0;
}
