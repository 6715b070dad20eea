// Opening a port by its name: a local device at once, a network port in
// steps aside (look-up, connect, claim on the caller's thread, Telnet
// preparation), each with its own limit, and for the bootloader hand-over's
// reopen tried again while the server still refuses.
#include "platform/port.h"

#include "platform/net/network_port.h"
#include "platform/port_claim.h"
#include "platform/serial_port.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A step that keeps its own limit (the connect, the negotiation) gets this
// much more before the opening gives it up.
constexpr std::chrono::milliseconds kStep_Slack{500};

OpenResult Open_Result_Of(Net_Trouble t)
{
    switch (t) {
    case Net_Trouble::None: return OpenResult::Ok;
    case Net_Trouble::Host_Not_Found: return OpenResult::HostNotFound;
    case Net_Trouble::Refused: return OpenResult::ConnectionRefused;
    case Net_Trouble::No_Answer: return OpenResult::NoAnswer;
    case Net_Trouble::Not_Rfc2217: return OpenResult::NotRfc2217;
    case Net_Trouble::In_Use: return OpenResult::NetworkInUse;
    case Net_Trouble::Round_Trip_Too_Long: return OpenResult::RoundTripTooLong;
    case Net_Trouble::Cannot_Claim: return OpenResult::NetworkCannotClaim;
    }
    return OpenResult::CannotOpen;
}

enum Step { kStart, kLook_Up, kConnect, kPrepare, kEnded };

}  // namespace

// One step aside, shared with the thread that does it. A step given up on
// runs to its end alone (a look-up cannot be interrupted), tells nobody,
// and what it made goes with it.
struct Port_Opening::Aside {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    bool stopped = false;
    std::function<void()> ready;  // cleared when the step is given up
    Clock::time_point due;
    std::optional<Network_Url> url;
    std::vector<net::Address> addresses;
    Net_Trouble trouble = Net_Trouble::No_Answer;
    std::unique_ptr<Network_Port> port;
    Network_Port* preparing = nullptr;  // while Prepare runs: Stop ends its waits

    void Stop()
    {
        const std::lock_guard hold(lock);
        stopped = true;
        ready = nullptr;
        if (preparing != nullptr) preparing->Stop_Waits();
        changed.notify_all();
    }
};

namespace {

// Runs `work` on a thread of its own; false when no thread could be made.
template <class Work>
bool Start_Aside(const std::shared_ptr<Port_Opening::Aside>& aside, Work work)
{
    try {
        std::thread([aside, work = std::move(work)]() mutable {
            try {
                work(*aside);
            } catch (...) {
                // Out of memory or threads: the step ends with its trouble.
            }
            const std::lock_guard hold(aside->lock);
            aside->ended = true;
            if (aside->ready) aside->ready();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

Port_Opening::Port_Opening(std::string name, bool reopen, std::chrono::milliseconds reconnectLimit,
                           std::chrono::milliseconds reconnectPause, std::function<void()> ready)
    : name_(std::move(name)), reopen_(reopen), reconnectLimit_(reconnectLimit), reconnectPause_(reconnectPause),
      ready_(std::move(ready)), started_(Clock::now())
{
}

Port_Opening::~Port_Opening()
{
    Stop();
}

void Port_Opening::Stop()
{
    stopped_.store(true);
    if (aside_) aside_->Stop();
}

bool Port_Opening::Ready() const
{
    if (!aside_ || stopped_.load()) return true;
    const std::lock_guard hold(aside_->lock);
    return aside_->ended;
}

Clock::time_point Port_Opening::Due() const
{
    if (!aside_) return Clock::now();
    const std::lock_guard hold(aside_->lock);
    return aside_->due;
}

bool Port_Opening::End(OpenResult result)
{
    if (aside_) aside_->Stop();
    aside_.reset();
    step_ = kEnded;
    result_ = result;
    return true;
}

bool Port_Opening::Start(int step, std::chrono::milliseconds limit, std::function<void(Aside&)> work,
                         std::unique_ptr<Network_Port> port)
{
    auto aside = std::make_shared<Aside>();
    aside->port = std::move(port);
    aside->ready = ready_;
    aside->due = Clock::now() + limit;
    if (aside_) {
        aside->url = aside_->url;
        aside->addresses = aside_->addresses;
    }
    if (aside_) aside_->Stop();
    aside_ = aside;
    step_ = step;
    return Start_Aside(aside_, std::move(work));
}

bool Port_Opening::Try_Again_Or_End(Net_Trouble trouble)
{
    // The hand-over's reopen: the server may still be closing its serial
    // side from our last connection, and refuses or closes a new one
    // meanwhile.
    const bool again = reopen_ && (trouble == Net_Trouble::Refused || trouble == Net_Trouble::In_Use) &&
                       Clock::now() - started_ < reconnectLimit_;
    if (!again) return End(Open_Result_Of(trouble));
    return Look_Up(reconnectPause_);
}

bool Port_Opening::Look_Up(std::chrono::milliseconds pause)
{
    // The name look-up counts within the answer's limit: a resolver that
    // cannot be reached is a host not found.
    const bool started = Start(kLook_Up, pause + kNet_Answer_Limit, [pause](Aside& a) {
        std::unique_lock hold(a.lock);
        if (a.changed.wait_for(hold, pause, [&a] { return a.stopped; })) return;
        const Network_Url url = *a.url;
        hold.unlock();
        auto addresses = net::Look_Up(url.host, url.port);
        hold.lock();
        a.addresses = std::move(addresses);
    });
    return started ? false : End(OpenResult::CannotOpen);
}

bool Port_Opening::Advance(Port_Claim& claim)
{
    if (step_ == kEnded) return true;
    if (stopped_.load()) return End(OpenResult::CannotOpen);
    if (step_ == kStart) {
        if (!Is_Network_Url(name_)) {
            // A device of this computer: a COM name through the device
            // registry, a path as it is. Another updater that holds the
            // port between its own close and reopen has it in use as surely
            // as one that holds it open.
            const std::string path = Port_Device_Path(name_);
            switch (claim.Take(path)) {
            case Claim_Result::Ours: break;
            case Claim_Result::In_Use: return End(OpenResult::InUse);
            case Claim_Result::Cannot_Claim: return End(OpenResult::CannotClaim);
            }
            auto port = std::make_unique<SerialPort>();
            const OpenResult r = port->Open_Path(path);
            if (r == OpenResult::Ok) port_ = std::move(port);
            return End(r);
        }
        auto url = Parse_Network_Url(name_);
        if (!url) return End(OpenResult::CannotOpen);
        aside_ = std::make_shared<Aside>();
        aside_->url = std::move(url);
        return Look_Up(std::chrono::milliseconds(0));
    }

    // A step aside: ended, or given up at its limit.
    std::unique_lock hold(aside_->lock);
    if (!aside_->ended && Clock::now() < aside_->due) return false;
    const bool ended = aside_->ended;
    hold.unlock();

    switch (step_) {
    case kLook_Up: {
        if (!ended || aside_->addresses.empty()) return Try_Again_Or_End(Net_Trouble::Host_Not_Found);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aside_->due - Clock::now());
        if (left.count() <= 0) return Try_Again_Or_End(Net_Trouble::No_Answer);
        const bool started = Start(kConnect, left + kStep_Slack, [ms = static_cast<int>(left.count())](Aside& a) {
            std::unique_ptr<Network_Port> port;
            const Net_Trouble t = Network_Port::Connect(*a.url, a.addresses, ms, port);
            const std::lock_guard held(a.lock);
            a.trouble = t;
            a.port = std::move(port);
        });
        return started ? false : End(OpenResult::CannotOpen);
    }
    case kConnect: {
        if (!ended) return Try_Again_Or_End(Net_Trouble::No_Answer);
        if (aside_->trouble != Net_Trouble::None) return Try_Again_Or_End(aside_->trouble);
        std::unique_ptr<Network_Port> port = std::move(aside_->port);
        // Two runs on one computer never share a server's port: the claim
        // is the address connected to, taken before a word is said on it.
        switch (claim.Take_Network(port->Address())) {
        case Claim_Result::Ours: break;
        case Claim_Result::In_Use: return Try_Again_Or_End(Net_Trouble::In_Use);
        case Claim_Result::Cannot_Claim: return End(OpenResult::NetworkCannotClaim);
        }
        const auto limit = kNet_Answer_Limit;
        // The port stays in the step's hands while it prepares: a step
        // given up on takes it with it.
        const bool started = Start(
            kPrepare, limit + kStep_Slack,
            [limit](Aside& a) {
                Network_Port* preparing = nullptr;
                {
                    const std::lock_guard held(a.lock);
                    if (a.stopped) return;
                    preparing = a.preparing = a.port.get();
                }
                const Net_Trouble t = preparing->Prepare(static_cast<int>(limit.count()));
                const std::lock_guard held(a.lock);
                a.preparing = nullptr;
                a.trouble = t;
            },
            std::move(port));
        return started ? false : End(OpenResult::CannotOpen);
    }
    case kPrepare: {
        if (!ended || !aside_->port) return Try_Again_Or_End(Net_Trouble::No_Answer);
        Network_Port& port = *aside_->port;
        char roundTrip[32];
        std::snprintf(roundTrip, sizeof roundTrip, "%.2f ms",
                      std::chrono::duration<double, std::milli>(port.Round_Trip().value_or(std::chrono::microseconds{}))
                          .count());
        notes_.push_back("network: " + port.Url().text + " connected to " + port.Address() + ", round trip " +
                         roundTrip);
        notes_.push_back("network: " + port.Settings_Text());
        if (aside_->trouble != Net_Trouble::None) return Try_Again_Or_End(aside_->trouble);
        port_ = std::move(aside_->port);
        return End(OpenResult::Ok);
    }
    default: break;
    }
    return End(OpenResult::CannotOpen);
}

}  // namespace platform
