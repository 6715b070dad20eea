#include "sim/virtual_unit.h"

#include "sim/ftdi_delivery.h"
#include "sim/request_splitter.h"
#include "sim/unique_fd.h"
#include "sim/unit_model.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Noise put before a reply on request: none of it is the slave address or
// the bootloader's escape, so a correct updater skips it.
constexpr std::uint8_t kGarbage[] = {0x00, 0xFF, 0x55, 0xAA};
// Modbus asks for 1.75 ms of silence between frames above 19200 baud.
constexpr std::chrono::microseconds kMinimum_Frame_Gap{1750};

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The time until `t` for ppoll(), to the nanosecond: a reply due after
// 4.25 ms of wire time must not leave at 5 ms, or every exchange of a timed
// run would be up to a millisecond longer than the floor the unit reports.
timespec TimeUntil(Clock::time_point t)
{
    const auto left = std::max(t - Clock::now(), Clock::duration::zero());
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    return {static_cast<time_t>(whole.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
}

}  // namespace

struct VirtualUnit::Impl {
    explicit Impl(UnitOptions o) : opt(std::move(o)), model(opt) {}

    struct Pending {
        std::vector<std::uint8_t> bytes;
        Clock::time_point due;
        bool noise = false;  // bytes after a reply that answer nothing
    };

    UnitOptions opt;
    mutable std::mutex mutex;  // guards everything below that report() reads
    UnitModel model;
    RequestSplitter splitter;
    UnitReport counters;
    std::vector<std::string> lineViolations;
    std::string lastLineProblem;
    // What is still to go out, in order: one write per reply, or the
    // adapter's packets.
    std::deque<Pending> pending;
    std::optional<FtdiDelivery> chip;
    UniqueFd latencyFile;  // the adapter's latency_timer, once it exists
    std::optional<Clock::time_point> lastReplyEnd;  // when the last reply's last byte went out
    Clock::time_point replySentAt;                  // the same, noise after it aside
    // For the record of requests taken: when the request being received
    // began, and when the line last fell silent (the end of the last reply,
    // or the start of a request that had none).
    Clock::time_point requestStart;
    std::optional<Clock::time_point> lineQuietSince;
    std::optional<std::vector<std::uint8_t>> late;  // a reply held back until the next request
    unsigned total = 0;
    Clock::time_point lastRx;

    UniqueFd master;
    UniqueFd slave;
    UniqueFd stopEvent;
    std::string path;
    std::thread thread;

    double WireMs(std::size_t bytes) const
    {
        return opt.baud ? static_cast<double>(bytes) * 10.0 * 1000.0 / opt.baud : 0.0;
    }

    void Serve();
    bool Work();
    void Process(const Request& req);
    void CheckLine();
    double AdapterLatencyMs();
    Clock::time_point Queue(std::vector<std::uint8_t> bytes, Clock::time_point start, bool noise = false);
    void Check_Frame_Gap(Clock::time_point firstByte);
    void Send(const std::vector<std::uint8_t>& bytes);
    void Unplug();
};

VirtualUnit::VirtualUnit(UnitOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

VirtualUnit::~VirtualUnit() { stop(); }

void VirtualUnit::start()
{
    Impl& d = *impl_;
    if (d.thread.joinable() || d.master) throw std::logic_error("the unit is already started");
    for (const Fault& f : d.opt.faults) {
        if (!FaultFits(f.type, f.kind))
            throw std::invalid_argument("the unit cannot make that fault on " + std::string(KindName(f.kind)));
        if (f.n == 0) throw std::invalid_argument("fault counts start at 1");
    }

    termios tio{};
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&tio, B115200);
    int m = -1;
    int s = -1;
    if (::openpty(&m, &s, nullptr, &tio, nullptr) != 0) ThrowErrno("openpty");
    UniqueFd master(m);
    UniqueFd slave(s);
    SetCloexec(m);
    SetCloexec(s);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) ThrowErrno("ptsname_r");
    UniqueFd stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent) ThrowErrno("eventfd");

    std::lock_guard lock(d.mutex);
    d.master = std::move(master);
    d.slave = std::move(slave);
    d.stopEvent = std::move(stopEvent);
    d.path = name;
    // The adapter's chip runs its timer from power-up, which is now.
    if (!d.opt.adapterLatencyFile.empty()) d.chip.emplace(Clock::now());
    try {
        d.thread = std::thread([&d] { d.Serve(); });
    } catch (...) {
        d.master.reset();
        d.slave.reset();
        d.stopEvent.reset();
        throw;
    }
}

std::string VirtualUnit::slavePath() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->path;
}

void VirtualUnit::stop()
{
    Impl& d = *impl_;
    if (d.thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(d.stopEvent.get(), &one, sizeof one);
        d.thread.join();
    }
    std::lock_guard lock(d.mutex);
    d.master.reset();
    d.slave.reset();
    d.stopEvent.reset();
}

UnitReport VirtualUnit::report() const
{
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    UnitReport r = d.counters;
    d.model.FillReport(r);
    r.violations.insert(r.violations.end(), d.lineViolations.begin(), d.lineViolations.end());
    r.badFrames = d.splitter.badFrames();
    r.noiseBytes = d.splitter.noiseBytes();
    return r;
}

bool VirtualUnit::answering() const
{
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (!d.master) return false;
    if (!d.pending.empty() || d.splitter.HasPending()) return true;
    int toUnit = 0;
    int toUpdater = 0;
    if (::ioctl(d.master.get(), FIONREAD, &toUnit) != 0) toUnit = 0;
    if (::ioctl(d.slave.get(), FIONREAD, &toUpdater) != 0) toUpdater = 0;
    return toUnit > 0 || toUpdater > 0;
}

void VirtualUnit::Impl::Serve()
{
    if (opt.unplugAfter == 0u) {
        std::lock_guard lock(mutex);
        Unplug();
        return;
    }
    // The kernel's default slack of 50 us on each timed wake-up would make
    // every reply late by as much.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        std::optional<timespec> timeout;
        {
            std::lock_guard lock(mutex);
            if (!pending.empty())
                timeout = TimeUntil(pending.front().due);
            else if (splitter.HasPending())
                timeout = TimeUntil(lastRx + opt.frameGap);
        }
        pollfd fds[2] = {{stopEvent.get(), POLLIN, 0}, {master.get(), POLLIN, 0}};
        if (::ppoll(fds, 2, timeout ? &*timeout : nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            const ssize_t got = ::read(master.get(), buf.data(), buf.size());
            if (got > 0) {
                std::lock_guard lock(mutex);
                const auto now = Clock::now();
                if (!splitter.HasPending()) {
                    Check_Frame_Gap(now);
                    requestStart = now;
                }
                splitter.Feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
                lastRx = now;
            } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                return;  // the line is gone
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return;  // cannot happen while the unit holds the slave end; never spin on it
        }
        std::lock_guard lock(mutex);
        if (!Work()) return;
    }
}

// Sends what is due and acts on complete requests, one at a time: the unit
// is half-duplex and reads the next request only once it has answered.
bool VirtualUnit::Impl::Work()
{
    for (;;) {
        if (!pending.empty()) {
            if (Clock::now() < pending.front().due) return true;
            // Taken before the write: the updater cannot read the bytes sooner.
            const auto sentAt = Clock::now();
            const auto due = pending.front().due;
            const bool noise = pending.front().noise;
            Send(pending.front().bytes);
            pending.pop_front();
            if (!noise) replySentAt = sentAt;
            if (pending.empty()) {
                lastReplyEnd = lineQuietSince = sentAt;
                // Noise that went out a whole gap after the reply, or well
                // behind its own time (this thread held up on a loaded
                // machine), came after a silence the updater may rightly have
                // ended already, or while the kernel still held it: the next
                // request is judged against the reply. Noise sent on time is
                // judged strictly.
                constexpr auto kNoise_Late = std::chrono::microseconds(500);
                if (noise && (sentAt - replySentAt >= kMinimum_Frame_Gap || sentAt - due > kNoise_Late))
                    lastReplyEnd = replySentAt;
                counters.floor.unitLateMs += std::chrono::duration<double, std::milli>(sentAt - due).count();
            }
            continue;
        }
        const bool gapExpired = splitter.HasPending() && Clock::now() - lastRx >= opt.frameGap;
        const auto req = splitter.Next(gapExpired);
        if (!req) return true;
        // Unplugged after N requests: the next one finds the line gone. (Closing
        // right after the N-th reply would hang up the line before the updater
        // could read that reply.)
        if (opt.unplugAfter && total == *opt.unplugAfter) {
            Unplug();
            return false;
        }
        Process(*req);
    }
}

void VirtualUnit::Impl::Process(const Request& req)
{
    ++total;
    CheckLine();
    const RequestKind kind = model.Classify(req);
    const unsigned n = ++counters.requests[static_cast<std::size_t>(kind)];
    auto& floor = counters.floor;
    floor.requestWireMs += WireMs(req.wire.size());
    if (opt.recordRequests) {
        const double pause =
            lineQuietSince ? std::chrono::duration<double, std::milli>(requestStart - *lineQuietSince).count() : 0.0;
        counters.taken.push_back(Taken_Request{std::max(pause, 0.0), req.wire, 0});
    }
    lineQuietSince = requestStart;

    const Fault* fault = nullptr;
    for (const Fault& f : opt.faults)
        if (f.kind == kind && f.n == n) fault = &f;

    // The reply held back from the request before leaves ahead of this one's.
    std::optional<std::vector<std::uint8_t>> held = std::move(late);
    late.reset();

    std::optional<std::vector<std::uint8_t>> reply;
    UpdaterWait wait = UpdaterWait::None;
    bool trailing = false;
    if (opt.silenceAfter && total > *opt.silenceAfter) {
        // A silent unit takes nothing in and says nothing.
        held.reset();
    } else if (fault && fault->type == FaultType::Exception) {
        // A bootloader frame has no exception reply: the unit stays silent,
        // and the report must not count an answer it never sent.
        if (auto e = model.ExceptionReply(req, kExDeviceFailure); !e.empty()) reply = std::move(e);
    } else if (fault && (fault->type == FaultType::EmptyFrame || fault->type == FaultType::ShortFrame ||
                         fault->type == FaultType::OtherReply)) {
        if (auto w = model.WrongReply(req, fault->type); !w.empty()) reply = std::move(w);
    } else {
        Outcome o = model.Handle(req);
        reply = std::move(o.reply);
        wait = o.wait;
        if (fault && reply) {
            switch (fault->type) {
            case FaultType::Drop: reply.reset(); break;
            case FaultType::Corrupt:
                // Bootloader: the command byte, so the sum fails; Modbus: the CRC.
                if (req.protocol == Request::Protocol::Bootloader)
                    (*reply)[2] ^= 0x01;
                else
                    reply->back() ^= 0xFF;
                break;
            case FaultType::Garbage:
                reply->insert(reply->begin(), std::begin(kGarbage), std::end(kGarbage));
                break;
            case FaultType::Late:
                late = std::move(reply);
                reply.reset();
                break;
            case FaultType::Trailing: trailing = true; break;
            default: break;
            }
        }
    }

    // The updater's own waits follow some requests whatever the answer.
    switch (kind) {
    case RequestKind::UpgradeMode: floor.upgradeModeWaitMs += 150; break;
    case RequestKind::Restart: floor.restartWaitMs += 150; break;
    case RequestKind::BootReset: floor.resetWaitMs += 8000; break;
    default: break;
    }
    if (wait == UpdaterWait::StreamStart) floor.streamStartWaitMs += 100;
    if (wait == UpdaterWait::BootPoll && reply) floor.bootPollWaitMs += 100;

    auto delay = std::chrono::duration_cast<Clock::duration>(opt.processingDelay);
    if (!reply) {
        ++counters.unanswered;
        // The updater's reply timer ends the wait on the tick after the time-out.
        floor.timeoutMs += (ReplyTimeoutTicks(kind) + 1) * 100.0;
        if (!held) return;
        reply = std::vector<std::uint8_t>{};
        delay = Clock::duration::zero();
    } else {
        floor.processingMs += static_cast<double>(opt.processingDelay.count());
        floor.readIntervalMs += static_cast<double>(opt.readInterval.count());
    }
    floor.replyWireMs += WireMs(reply->size() + (held ? held->size() : 0));
    if (opt.recordRequests) counters.taken.back().replyBytes = reply->size() + (held ? held->size() : 0);

    // The reply's bytes go onto the wire after the request's.
    auto start = Clock::now() + delay +
                 std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double, std::milli>(opt.emulateWire ? WireMs(req.wire.size()) : 0.0));
    if (held && opt.emulateWire) {
        // The held reply first, as a frame of its own: this one's bytes
        // follow once the updater has it whole.
        start = std::max(start, Queue(std::move(*held), start));
        held.reset();
    }
    if (held) reply->insert(reply->begin(), held->begin(), held->end());
    const auto replyEnd = Queue(std::move(*reply), start);
    // The noise reaches the updater a moment after the reply: behind the
    // adapter in the chip's next packet, on a bare line a quarter of a
    // millisecond later: early enough that a loaded machine's pseudo-terminal
    // has delivered it long before the 1.75 ms gap ends, late enough to be a
    // read of its own.
    if (trailing)
        Queue(std::vector<std::uint8_t>(std::begin(kGarbage), std::end(kGarbage)),
              chip ? replyEnd : replyEnd + std::chrono::microseconds(250), true);
}

// Puts `bytes` on the way out, onto the wire from `start`; returns when the
// updater can have the last of them. Behind the adapter they reach it in the
// chip's packets.
Clock::time_point VirtualUnit::Impl::Queue(std::vector<std::uint8_t> bytes, Clock::time_point start, bool noise)
{
    const auto wire = [this](std::size_t n) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(opt.emulateWire ? WireMs(n) : 0.0));
    };
    if (bytes.empty()) return start;
    if (!chip) {
        const auto due = start + wire(bytes.size());
        pending.push_back(Pending{std::move(bytes), due, noise});
        return due;
    }
    const FtdiDelivery::Duration byteTime(opt.emulateWire ? WireMs(1) : 0.0);
    const auto packets = chip->Deliver(start, bytes.size(), byteTime, FtdiDelivery::Duration(AdapterLatencyMs()));
    std::size_t at = 0;
    for (const FtdiDelivery::Packet& p : packets) {
        pending.push_back(Pending{std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                            bytes.begin() + static_cast<std::ptrdiff_t>(at + p.count)),
                                  p.at, noise});
        at += p.count;
    }
    if (packets.empty()) return start;
    counters.floor.adapterMs +=
        std::chrono::duration<double, std::milli>(packets.back().at - (start + wire(bytes.size()))).count();
    return packets.back().at;
}

// Modbus asks for 1.75 ms of silence between frames above 19200 baud; a
// request that begins sooner after the end of the unit's reply may be taken
// as part of it by a real unit. Judged only when the wire is emulated: the
// times mean something only then.
void VirtualUnit::Impl::Check_Frame_Gap(Clock::time_point firstByte)
{
    if (!opt.emulateWire || !lastReplyEnd) return;
    const auto gap = firstByte - *lastReplyEnd;
    lastReplyEnd.reset();
    if (gap >= kMinimum_Frame_Gap) return;
    char text[96];
    std::snprintf(text, sizeof text, "gap: a request began %.3f ms after the end of the previous reply (1.75 ms asked)",
                  std::chrono::duration<double, std::milli>(gap).count());
    lineViolations.emplace_back(text);
}

// The adapter's latency timer as its file says now; the chip's 16 ms when the
// file cannot be read.
double VirtualUnit::Impl::AdapterLatencyMs()
{
    constexpr double kChipDefaultMs = 16;
    // Opened once it exists (the adapter's tree may be laid after the unit
    // starts), then read again in place for every reply, as sysfs is.
    if (!latencyFile) latencyFile = UniqueFd(::open(opt.adapterLatencyFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!latencyFile) return kChipDefaultMs;
    char text[16] = {};
    const ssize_t n = ::pread(latencyFile.get(), text, sizeof text - 1, 0);
    const int ms = n > 0 ? std::atoi(text) : 0;
    return ms >= 1 && ms <= 255 ? ms : kChipDefaultMs;
}

// The updater must drive the line at 115200 baud, 8 data bits, no parity, one
// stop bit; the pseudo-terminal keeps whatever it was last given.
void VirtualUnit::Impl::CheckLine()
{
    termios tio{};
    if (::tcgetattr(slave.get(), &tio) != 0) return;
    std::string problem;
    if (::cfgetospeed(&tio) != B115200) problem += " not at 115200 baud;";
    if ((tio.c_cflag & CSIZE) != CS8) problem += " not 8 data bits;";
    if (tio.c_cflag & PARENB) problem += " parity on;";
    if (tio.c_cflag & CSTOPB) problem += " two stop bits;";
    if (!problem.empty() && problem != lastLineProblem) lineViolations.push_back("line" + problem);
    lastLineProblem = problem;
}

void VirtualUnit::Impl::Send(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // nobody reads the line and its buffer is full: the rest is lost
        }
    }
    counters.lostReplyBytes += bytes.size() - done;
}

void VirtualUnit::Impl::Unplug()
{
    counters.unplugged = true;
    master.reset();
    slave.reset();
}

}  // namespace sim
