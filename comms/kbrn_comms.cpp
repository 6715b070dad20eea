#include "comms/kbrn_comms.h"

#include "comms/rx_thread.h"
#include "platform/receive_wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace comms {

namespace {
double tickScale = 1.0;  // main thread only, like every component

// Handles the application's events until `done()` says so (true) or `due`
// passes (false). Sleeps in the event loop; a timer of its own ends the sleep
// at `due`, set again should it fire before (nothing else may come to wake
// the loop).
template <class Done>
bool Handle_Events_Until(std::chrono::steady_clock::time_point due, Done done)
{
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    for (;;) {
        if (done()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!wake.isActive()) wake.start(left);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace

void TKbrnComms::Set_Tick_Scale(double factor)
{
    tickScale = factor > 0 ? factor : 1.0;
}

int TKbrnComms::Tick_Ms()
{
    // A factor that rounds the tick to 0 ms lets it fire on every turn of
    // the event loop (fuzzing); the product's factor is 1.
    return std::max(0, static_cast<int>(kReplyTickMs * tickScale));
}

// The component's own receiver of the receive thread's blocks, living on the
// main thread. Its event numbers are private to it.
class TKbrnComms::TCommWindow : public QObject {
public:
    explicit TCommWindow(TKbrnComms& comms) : QObject(&comms), comms_(comms) {}

    bool event(QEvent* e) override
    {
        if (e->type() != kReceiveDataEvent && e->type() != kConditionCheckEvent && e->type() != kOverrunEvent)
            return QObject::event(e);
        comms_.CommWndProc(e);
        return true;
    }

private:
    TKbrnComms& comms_;
};

std::string CommPortName(long long n)
{
    // Windows reaches ports past COM9 only through the device namespace.
    return (n <= 9 ? "COM" : "\\\\.\\COM") + std::to_string(n);
}

TKbrnComms::TKbrnComms(QObject* owner) : QObject(owner), FHWnd(new TCommWindow(*this))
{
    Timer = new QTimer(this);
    Timer->setInterval(Tick_Ms());
    Timer->setTimerType(Qt::PreciseTimer);
    connect(Timer, &QTimer::timeout, this, [this] { CommTimer(); });
}

TKbrnComms::~TKbrnComms()
{
    if (IsOpen()) CloseComm();
    Hold_Claim(false);  // a hand-over cut short: the claim and the timer go back
    delete Timer;
    DetachCond();
    delete FHWnd;  // drops any block still queued for it
}

std::string TKbrnComms::PortName() const
{
    return CommPortName(static_cast<long long>(pCommPort) + 1);
}

std::string TKbrnComms::Port_To_Open() const
{
    return pPortName.empty() ? PortName() : pPortName;
}

void TKbrnComms::CheckCondFlags(std::uint8_t ch)
{
    StartEnd_Cond = RxCond != nullptr ? RxCond->CheckConditions(ch) : -1;
}

void TKbrnComms::UpdateRxCharCounts()
{
    if (RxCond != nullptr) RxCond->UpdateCharCounts();
}

bool TKbrnComms::CheckPort(std::int32_t p)
{
    platform::SerialPort port;
    lastOpen_ = port.Open(CommPortName(p));
    if (lastOpen_ == platform::OpenResult::NotCharDevice) throw ECommsError(kMsgNotCommHandle);
    return lastOpen_ == platform::OpenResult::Ok;  // the port closes with `port`
}

bool TKbrnComms::CheckReply(std::uint16_t condnum) const
{
    return RxCond != nullptr && RxCond->CheckRxChars(condnum);
}

void TKbrnComms::ClearFlags()
{
    StartEnd_Cond = -1;
    if (RxCond != nullptr) RxCond->PrepRxBuffResetFlags();
}

void TKbrnComms::ClearRxBuffer()
{
    RxBuffHead = RxBuffTail = 0;
    rxFill_ = 0;
}

void TKbrnComms::CloseComm()
{
    Timer->stop();
    RxResult = kRxClosing;
    if (opening_) openCancelled_ = true;  // a network open in progress gives up
    if (IsOpen()) {
        pollEvent_ = true;  // wakes a WaitForResult in progress
        EndWait();
    }
    CommTimout = 0;
    if (!IsOpen()) return;
    DetachCond();
    hCommFile->Purge(false);
    Pass_Notes();
    ReleasePort();
    RxResult = kRxNoResult;
}

void TKbrnComms::Hold_Claim(bool hold)
{
    holdClaim_ = hold;
    if (hold || IsOpen()) return;
    Restore_Latency_Timer();
    claim_.Release();
}

void TKbrnComms::ReleasePort()
{
    CloseRxThread();
    // Given back while the port is still open: the driver's low-latency
    // request can only be withdrawn on it.
    if (!holdClaim_) Restore_Latency_Timer();
    hCommFile.reset();
    // Blocks still queued from this open are dropped by their generation, so
    // they are never stored into the released ring.
    std::vector<std::uint8_t>().swap(RxBuffer);
    ClearRxBuffer();
    if (!holdClaim_) claim_.Release();
}

void TKbrnComms::Restore_Latency_Timer()
{
    if (!lowered_) return;
    platform::Restore_Latency_Timer(hCommFile ? hCommFile->Device() : platform::kNo_Port, lowered_->identifier,
                                    lowered_->timer);
    lowered_.reset();
}

void TKbrnComms::CloseRxThread()
{
    RxThread.reset();  // signals the close event and waits for the thread
}

void TKbrnComms::ConditionCheck()
{
    if (RxResult == kRxClosing) {
        Timer->stop();
        return;
    }
    const std::int32_t k = GetCondition();
    if (k != -1) {
        RxResult = k;
        Timer->stop();
        pollEvent_ = true;
        EndWait();
    }
}

void TKbrnComms::EndWait()
{
    // Qt's own dispatcher (the one without GLib) hands out the posted events
    // first and then sleeps until more come. When the block or the close that
    // decides the wait was one of them, the reply timer is stopped and nothing
    // may ever come: the wait must be told to return.
    if (!waiting_) return;
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) dispatcher->interrupt();
}

std::int32_t TKbrnComms::GetCondition() const
{
    if (RxCond == nullptr) return -1;
    for (std::uint16_t n = 1; n <= RxCond->Cond_count(); ++n) {
        if (RxCond->CheckRxChars(n)) return n;
    }
    return -1;
}

std::uint16_t TKbrnComms::GetReply(std::uint16_t condnum, std::uint8_t* buf, std::uint16_t bufsize,
                                   std::int32_t pre, std::int32_t mid, std::int32_t post) const
{
    const TRxConditionItem* item = RxCond != nullptr ? RxCond->GetConditionPtr(condnum) : nullptr;
    if (item == nullptr) {
        buf[0] = 0;
        return 0;
    }
    // Positions count from index 0, where the reply's first byte was stored.
    // Only slots that hold bytes of this reply are read: with a full ring the
    // counts run ahead of what was kept.
    const std::uint32_t kept = std::min<std::uint32_t>(rxFill_, static_cast<std::uint32_t>(RxBuffer.size()));
    std::uint16_t out = 0;
    const auto copy = [&](std::uint32_t from, std::uint32_t count) {
        for (std::uint32_t pos = from; pos < from + count && pos < kept && out < bufsize; ++pos)
            buf[out++] = RxBuffer[pos];
    };
    const std::uint32_t pre_n = item->prechrs;
    const std::uint32_t msg_at = pre_n;
    const std::uint32_t post_at = pre_n + item->msgchrs;

    if (pre < 0) {
        copy(0, pre_n);
    } else {
        const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(pre), pre_n);
        copy(pre_n - n, n);
    }
    if (mid > 0) copy(msg_at, static_cast<std::uint32_t>(mid));
    if (mid < 0) copy(msg_at, item->msgchrs);
    if (post > 0) copy(post_at, static_cast<std::uint32_t>(post));
    if (post < 0 && kept > post_at) copy(post_at, kept - post_at);
    buf[out] = 0;
    return out;
}

bool TKbrnComms::GetNextChar(std::uint8_t* ch)
{
    if (RxBuffHead == RxBuffTail || RxBuffer.empty()) return false;
    *ch = RxBuffer[RxBuffHead];
    RxBuffHead = static_cast<std::uint16_t>(RxBuffHead + 1U == RxBuffer.size() ? 0 : RxBuffHead + 1U);
    return true;
}

void TKbrnComms::ArmReply(std::uint16_t tim)
{
    pollEvent_ = pollTimeoutEvent_ = false;
    CommTimout = tim;
    RxResult = kRxNoResult;
    TimerMult = 0;
    Timer->start(Tick_Ms());
}

bool TKbrnComms::PutChar(std::uint8_t b)
{
    if (!IsOpen()) return false;
    ClearFlags();
    ArmReply(kNoTimeout);
    Keep_Frame_Gap();
    Trace_Sent(&b, 1);
    return !overrun_ && Write(&b, 1);
}

bool TKbrnComms::Write(const std::uint8_t* bytes, std::size_t length)
{
    // Told for the length of the write: it holds the thread up while the
    // line takes nothing, and a stop heard meanwhile can only end it from
    // another thread.
    if (OnWriting) OnWriting(hCommFile.get());
    const bool written = hCommFile->Write(bytes, length, kWriteStallMs);
    if (OnWriting) OnWriting(nullptr);
    return written;
}

std::chrono::steady_clock::time_point TKbrnComms::Line_Last_Active(std::chrono::steady_clock::time_point now) const
{
    // Bytes the port holds that the receive thread has not read yet are on
    // the line now. Looked at before the thread's time: the thread stores
    // its time before each read, so bytes no longer in the port have theirs
    // stored already.
    if (IsOpen() && hCommFile->Unread() > 0) return now;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(line_.lastActive.load()));
}

bool TKbrnComms::Bytes_In_Hand() const
{
    // Looked at in the bytes' own order (port, thread, posted block), so
    // that bytes moving on meanwhile are seen at their next stop.
    if (IsOpen() && hCommFile->Unread() > 0) return true;
    if (line_.inBurst.load()) return true;
    return line_.posted.load() != handled_;
}

void TKbrnComms::Keep_Frame_Gap() const
{
    // With the read interval the line has been silent for 10 ms already.
    if (!pFastTurnaround) return;
    using Clock = std::chrono::steady_clock;
    const auto giveUp = Clock::now() + kFrameGapLimit;
    // Only this wait is made exact (the window's timers keep the thread's
    // own slack), and only once it has to sleep at all.
    std::optional<platform::Exact_Sleep> sleep;
    for (;;) {
        // Bytes that came during a sleep (the rest of a reply, a late one)
        // start the silence again; a signal only wakes the sleep early.
        const auto now = Clock::now();
        const auto due = std::min(Line_Last_Active(now) + kFrameGap, giveUp);
        if (due <= now) break;
        if (!sleep) sleep.emplace();
        sleep->Until(due);
    }
}

void TKbrnComms::Trace_Sent(const std::uint8_t* bytes, std::size_t length) const
{
    if (OnTrace) OnTrace(true, bytes, length, std::chrono::steady_clock::now());
}

bool TKbrnComms::Open_Port(const std::string& name)
{
    // A port that waits on the network opens in steps aside while the
    // application's events are handled (a CloseComm meanwhile gives the open
    // up); a local device opens at once. The hand-over's reopen (under the
    // hold) tries a server that still refuses again.
    opening_ = true;
    openCancelled_ = false;
    platform::Port_Opening opening(name, holdClaim_, kReconnectLimit, kReconnectPause,
                                   [waker = FHWnd] { QCoreApplication::postEvent(waker, new QEvent(QEvent::User)); });
    while (!opening.Advance(claim_)) {
        Handle_Events_Until(opening.Due(), [&] { return opening.Ready() || openCancelled_; });
        if (openCancelled_) break;
    }
    opening_ = false;
    if (OnNote) {
        for (const std::string& line : opening.Take_Notes()) OnNote(line);
    }
    std::unique_ptr<platform::Port> port = opening.Take();
    // Closed while the connection was being made (the window is closing):
    // a connection made goes at once, and no trouble is reported.
    lastOpen_ = openCancelled_ ? platform::OpenResult::CannotOpen : opening.Result();
    if (lastOpen_ != platform::OpenResult::Ok && !holdClaim_) claim_.Release();
    if (lastOpen_ == platform::OpenResult::NotCharDevice) throw ECommsError(kMsgNotCommHandle);
    if (lastOpen_ != platform::OpenResult::Ok || !port) return false;
    hCommFile = std::move(port);
    latency_ = platform::Latency_Timer{};
    // A port that is a device of this computer may have an FTDI adapter
    // behind it, whose replies reach us up to one latency timer late: set
    // before the first exchange.
    if (hCommFile->Device() != platform::kNo_Port) {
        const std::string adapter = platform::Usb_Tty_Of(hCommFile->Name());
        if (pKeepLatencyTimer) {
            latency_.ms = latency_.found = platform::Read_Latency_Timer(adapter);
        } else {
            latency_ = platform::Lower_Latency_Timer(hCommFile->Device(), adapter);
            // A reopen under the hold finds the timer at 1, lowered by us:
            // what the first open found is still what goes back.
            if (lowered_ && lowered_->identifier != adapter) Restore_Latency_Timer();
            if (latency_.Lowered() && !lowered_) lowered_ = Lowered_Timer{adapter, latency_};
        }
    }
    Pass_Notes();
    return true;
}

void TKbrnComms::Pass_Notes()
{
    if (!hCommFile) return;
    for (const std::string& line : hCommFile->Take_Notes()) {
        if (OnNote) OnNote(line);
    }
}

std::optional<double> TKbrnComms::Network_Round_Trip_Ms() const
{
    if (!hCommFile) return std::nullopt;
    const auto roundTrip = hCommFile->Round_Trip();
    if (!roundTrip) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*roundTrip).count();
}

const std::string& TKbrnComms::DevicePath() const
{
    static const std::string kNone;
    return hCommFile ? hCommFile->Name() : kNone;
}

bool TKbrnComms::OpenComm()
{
    if (IsOpen()) throw ECommsError(kMsgAlreadyOpen);
    // An open that waits on the network lets events run: one of them may
    // not start another.
    if (opening_) return false;
    // A zero-size ring has no slot, and a zero baud rate no character time.
    if (pRxBuffSize == 0 || (pInterCharTime == 0 && pBaudRate == 0)) return false;
    if (!Open_Port(Port_To_Open())) return false;
    overrun_ = false;
    hCommFile->Purge(false);
    // A read ends after a silence of about three character times (at least
    // 1 ms), so each burst of the unit arrives as one block.
    readInterval_ = pInterCharTime != 0 ? pInterCharTime : (115200U / pBaudRate) * 3U / 12U + 1U;
    UpdateDCB();
    hCommFile->Enable_Rts_Toggle();
    hCommFile->Set_Dtr(true);

    try {
        RxBuffer.assign(pRxBuffSize, 0);
        ClearRxBuffer();
        RxResult = kRxNoResult;
        pollEvent_ = pollTimeoutEvent_ = false;
        ++generation_;
        const int threadInterval =
            pFastTurnaround ? 0 : static_cast<int>(std::min<std::uint32_t>(readInterval_, INT_MAX));
        RxThread = std::make_unique<TRxThread>(*hCommFile, threadInterval, FHWnd, generation_, sends_, line_);
    } catch (const std::bad_alloc&) {
        ReleasePort();
        return false;
    }
    if (!RxThread->HasCloseEvent()) {
        ReleasePort();
        return false;
    }
    if (!RxThread->Start()) {
        ReleasePort();
        throw ECommsError(kMsgNoRxThread);
    }
    return true;
}

void TKbrnComms::UpdateDCB()
{
    if (!IsOpen()) return;
    hCommFile->Configure({pBaudRate, pDataBits, static_cast<std::uint8_t>(pStopBits),
                                 static_cast<std::uint8_t>(pParity)});
}

bool TKbrnComms::SendCommData(const std::uint8_t* txstr, std::uint16_t txstrlen, std::uint16_t tim)
{
    if (RxResult == kRxClosing) return false;
    if (!IsOpen()) {
        RxResult = kRxNoResult;
        return false;
    }
    // A port that sent more than anyone asked for is not talked to again
    // until it is opened again.
    if (overrun_) return false;
    ClearRxBuffer();
    ReplyTimout = tim;
    ArmReply(tim);
    // Counted once the frame gap has been kept, just before the write: bytes
    // read during the gap (a reply that came late, the rest of a longer one)
    // were there before this request and never count toward it. Only the
    // main thread writes it; the release pairs with the receive thread's
    // load before each read.
    const auto count_send = [this] {
        sends_.store(sends_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    };
    if (txstrlen == 0) {
        count_send();
        return true;
    }
    Keep_Frame_Gap();
    count_send();
    Pass_Notes();
    // DTR is dropped while the frame goes out and raised again afterwards,
    // also when the write failed.
    Trace_Sent(txstr, txstrlen);
    hCommFile->Set_Dtr(false);
    const bool written = Write(txstr, txstrlen);
    hCommFile->Set_Dtr(true);
    return written;
}

void TKbrnComms::CommTimer()
{
    if (!Timer->isActive() || RxResult != kRxNoResult) {
        Timer->stop();
        return;
    }
    // The first tick after arming may come at any point of its period, so it
    // only marks the start; every later tick counts one.
    if (TimerMult >= 1) {
        if (CommTimout > 0 && CommTimout < kNoTimeout) --CommTimout;
        TimerMult = 0;
    }
    if (CommTimout == 0) {
        Timer->stop();
        pollTimeoutEvent_ = true;
        EndWait();
        if (OnTimeOut) OnTimeOut();
    }
    ++TimerMult;
}

void TKbrnComms::CommWndProc(QEvent* event)
{
    if (event->type() == kConditionCheckEvent) {
        ConditionCheck();
        return;
    }
    if (event->type() == kOverrunEvent) {
        Overrun();
        return;
    }
    const auto& rx = static_cast<const TRxBlockEvent&>(*event);
    ++handled_;
    // Room for the receive thread, whichever open the block was read on.
    line_.unhandled.fetch_sub(static_cast<std::size_t>(rx.Block.size()));
    if (RxThread) RxThread->Room();
    // A block from an earlier open of the port (queued across a close and
    // reopen) belongs to no request of this one.
    if (!StillCurrent(rx.Generation)) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rx.Block.constData());
    const auto n = static_cast<std::uint32_t>(rx.Block.size());
    Pass_Notes();
    if (OnTrace) OnTrace(false, bytes, n, rx.ReadAt);
    if (OnReceiveData) {
        OnReceiveData(bytes, static_cast<std::uint16_t>(n));
        if (!StillCurrent(rx.Generation)) return;  // the callback closed the port
    }
    // Bytes read before the latest send cleared the ring (a reply that came
    // after its request had timed out) belong to no request of today.
    const std::uint32_t from = rx.FirstByteAfter(sends_.load(std::memory_order_relaxed));
    if (from < n) HandleRxChr(bytes + from, n - from);
}

void TKbrnComms::Overrun()
{
    if (!IsOpen() || overrun_) return;
    overrun_ = true;
    if (OnNote) OnNote(kMsgOverrun);
    // The request in progress ends as one that got no reply; the next
    // ones are refused until the port is opened again.
    if (RxResult == kRxNoResult && Timer->isActive()) {
        Timer->stop();
        pollTimeoutEvent_ = true;
        EndWait();
        if (OnTimeOut) OnTimeOut();
    }
}

void TKbrnComms::HandleRxChr(const std::uint8_t* ch, std::uint32_t chlen)
{
    const std::uint32_t generation = generation_;
    const auto size = static_cast<std::uint32_t>(RxBuffer.size());
    for (std::uint32_t i = 0; i < chlen; ++i) {
        // Store. A full ring keeps its old bytes and loses the new ones: the
        // reply's start, which GetReply reads by position, must stay put.
        const std::uint16_t at = RxBuffTail;
        RxBuffer[at] = ch[i];
        RxBuffTail = static_cast<std::uint16_t>(at + 1U == size ? 0 : at + 1U);
        if (RxBuffTail == RxBuffHead) {
            RxBuffTail = at;
        } else {
            rxFill_ = std::max(rxFill_, at + 1U);
        }
        if (RxCond != nullptr) {
            FeedByte(*RxCond, StartEnd_Cond, ch[i]);
        } else {
            StartEnd_Cond = -1;
        }
        if (OnReceiveMsg) {
            const std::int32_t k = GetCondition();
            if (k != -1) {
                Timer->stop();
                OnReceiveMsg(k);
                if (!StillCurrent(generation)) return;
                ClearFlags();
                ClearRxBuffer();
            }
        }
    }
    // A polled request is judged once per block, after all its bytes.
    if (RxResult == kRxNoResult) ConditionCheck();
}

std::int32_t TKbrnComms::WaitForResult()
{
    if (!IsOpen()) return RxResult;
    // A handler run below may close the port, or (against the design) even
    // destroy the component; then there is no port and no result.
    const QPointer<TKbrnComms> self(this);
    // A handler that closes the port and opens it again (a new open number)
    // has ended this wait's request as surely as a close alone: the reopen
    // cleared the flags that would have told it so.
    const std::uint32_t openNumber = generation_;
    for (;;) {
        if (pollEvent_) return RxResult;
        if (pollTimeoutEvent_) {
            RxResult = kRxTimeout;
            return RxResult;
        }
        // Sleeps until an event arrives (a block, a timer tick, input), then
        // handles everything pending.
        waiting_ = true;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (self.isNull()) return kRxNoResult;
        waiting_ = false;
        if (!IsOpen()) return RxResult;
        if (generation_ != openNumber) return kRxNoResult;
    }
}

std::int32_t TKbrnComms::WaitForResult_T()
{
    if (!IsOpen() || pollEvent_) return RxResult;
    std::this_thread::sleep_for(std::chrono::milliseconds(ReplyTimout * Tick_Ms()));
    RxResult = kRxTimeout;
    return RxResult;
}

std::int32_t TKbrnComms::BCC_Check(const std::uint8_t* buf, std::uint16_t st, std::uint16_t en)
{
    std::uint8_t x = 0;
    for (std::uint32_t i = st; i <= en; ++i) x = static_cast<std::uint8_t>(x ^ buf[i]);
    return buf[en + 1U] == x ? 1 : 0;
}

std::uint16_t TKbrnComms::Find_Char(const std::uint8_t* buf, std::uint8_t first, std::uint8_t second,
                                    std::uint16_t n)
{
    constexpr std::uint8_t kAnyByte = '*';
    for (std::uint32_t i = 0; i < n; ++i) {
        if (buf[i] == first && (second == kAnyByte || buf[i + 1] == second))
            return static_cast<std::uint16_t>(i + 2);
    }
    return 0;
}

void TKbrnComms::Byte_Move(const std::uint8_t* src, std::uint8_t* dest, std::int32_t len, bool zt_flag)
{
    // Byte by byte in ascending order, as callers that move within one buffer expect.
    for (std::int32_t i = 0; i < len; ++i) dest[i] = src[i];
    if (zt_flag) dest[std::max(len, 0)] = 0;
}

}  // namespace comms
