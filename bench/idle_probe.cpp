/*
 * A thread started by the constructor sleeps in poll() on an eventfd for 10 ms at a time and,
 * after each timeout, records how long it was since the previous wake-up. Stop writes to the
 * eventfd, which ends that loop, then joins the thread. The query methods scan the recorded gaps
 * under the same mutex, so they can run while ticking goes on.
 */
#include "bench/idle_probe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace bench {
namespace {

constexpr int kTick_Ms = 10;

double Now_S()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Idle_Probe::Idle_Probe() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Room for 65536 gaps (about 11 minutes of 10 ms ticks) keeps reallocation out of the ticking
    // thread for most runs.
    gaps_.reserve(1 << 16);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        ::close(stopFd_);
        throw;
    }
}

Idle_Probe::~Idle_Probe()
{
    Stop();
    ::close(stopFd_);
}

void Idle_Probe::Stop()
{
    // After the first join the thread is no longer joinable, so later calls, including the
    // destructor's, return here.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
}

void Idle_Probe::Run()
{
    pollfd p{stopFd_, POLLIN, 0};
    double last = Now_S();
    for (;;) {
        const int r = ::poll(&p, 1, kTick_Ms);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) return;  // stopped (or the descriptor failed)
        const double now = Now_S();
        std::lock_guard lock(mutex_);
        gaps_.push_back({now, (now - last) * 1000.0});
        last = now;
    }
}

Idle_Probe::Gap Idle_Probe::Longest() const
{
    std::lock_guard lock(mutex_);
    // With no gaps recorded, this default gap of 0 ms is what is returned.
    Gap longest;
    for (const Gap& g : gaps_)
        if (g.ms > longest.ms) longest = g;
    return longest;
}

double Idle_Probe::Mean_Lateness_Ms() const
{
    std::lock_guard lock(mutex_);
    if (gaps_.empty()) return 0;
    double sum = 0;
    for (const Gap& g : gaps_) sum += g.ms;
    // For example, gaps of 10.4 and 10.6 ms give 0.5 ms.
    return sum / static_cast<double>(gaps_.size()) - kTick_Ms;
}

Idle_Probe::Gap Idle_Probe::Longest_Overlapping(double fromS, double toS) const
{
    std::lock_guard lock(mutex_);
    Gap longest;
    for (const Gap& g : gaps_) {
        // A gap overlaps the window when it ends at or after fromS and starts at or before toS.
        // For example, a gap from 1.00 s to 1.02 s overlaps [1.01, 2].
        const double startS = g.endS - g.ms / 1000.0;
        if (g.endS >= fromS && startS <= toS && g.ms > longest.ms) longest = g;
    }
    return longest;
}

}  // namespace bench
