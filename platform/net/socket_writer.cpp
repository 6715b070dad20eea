// The writer's queue and thread, the same on every system; the sending and
// its wait are each system's (socket_wait_posix.cpp, socket_wait_win32.cpp).
#include "platform/net/socket_wait.h"
#include "platform/net/socket_sender.h"

#include <chrono>
#include <system_error>

namespace platform::net {

Socket_Writer::Socket_Writer(Socket s) : sender_(std::make_unique<Sender>(s))
{
    if (!sender_->Ready()) return;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
}

Socket_Writer::~Socket_Writer()
{
    Stop();
    if (thread_.joinable()) thread_.join();
    // A last word queued just before the close (a purge) goes if the
    // system takes it at once; nobody waits for the peer.
    sending_.insert(sending_.end(), queued_.begin(), queued_.end());
    if (!failed_ && sendingFrom_ < sending_.size())
        sender_->Send_Now(std::span(sending_).subspan(sendingFrom_));
}

bool Socket_Writer::Ready() const
{
    return thread_.joinable();
}

std::uint64_t Socket_Writer::Queue(std::span<const std::uint8_t> bytes)
{
    const std::lock_guard hold(lock_);
    if (stopped_ || failed_ || !thread_.joinable()) return 0;
    if (queuedEnd_ - sentEnd_ + bytes.size() > kMax_Queued) return 0;
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
    queuedEnd_ += bytes.size();
    changed_.notify_all();
    return queuedEnd_;
}

bool Socket_Writer::Flush(std::uint64_t end, int stallMs)
{
    std::unique_lock hold(lock_);
    const auto stall = std::chrono::milliseconds(std::max(stallMs, 0));
    for (;;) {
        if (sentEnd_ >= end) return true;
        if (stopped_ || failed_) return false;
        const std::uint64_t before = sentEnd_;
        // Each byte the peer takes gives the stall limit again.
        if (!changed_.wait_for(hold, stall, [&] { return sentEnd_ != before || stopped_ || failed_; })) return false;
    }
}

void Socket_Writer::Stop()
{
    {
        const std::lock_guard hold(lock_);
        stopped_ = true;
        changed_.notify_all();
    }
    sender_->Wake();
}

void Socket_Writer::Run() noexcept
{
    std::unique_lock hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return stopped_ || !queued_.empty(); });
        if (stopped_) return;
        sending_.swap(queued_);
        queued_.clear();
        sendingFrom_ = 0;
        while (sendingFrom_ < sending_.size()) {
            const std::span<const std::uint8_t> rest = std::span(sending_).subspan(sendingFrom_);
            hold.unlock();
            const long n = sender_->Send_Some(rest);
            hold.lock();
            if (n < 0) failed_ = true;
            if (n > 0) {
                sendingFrom_ += static_cast<std::size_t>(n);
                sentEnd_ += static_cast<std::uint64_t>(n);
            }
            changed_.notify_all();
            if (failed_ || stopped_) return;
        }
        sending_.clear();
        sendingFrom_ = 0;
    }
}

}  // namespace platform::net
