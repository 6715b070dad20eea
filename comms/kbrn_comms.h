#pragma once
// TKbrnComms: the updater's serial component. One instance carries every
// request to the unit: it opens one port, lets its receive thread collect
// bursts, keeps the bytes of the current reply in a ring buffer, feeds them
// through the caller's receive conditions and lets the caller wait, with the
// application's events still processed, until a condition completes or the
// reply time-out runs out. It knows nothing of Modbus or the bootloader: both
// are described entirely by the conditions their callers attach.
//
// Everything here runs on the main thread except the receive thread, which
// only reads the port and posts blocks to the component's receiver object.

#include "comms/comms_names.h"
#include "comms/rx_condition.h"
#include "comms/rx_thread.h"
#include "platform/latency_timer.h"
#include "platform/port_claim.h"
#include "platform/serial_port.h"

#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QTimer;

namespace comms {

class TRxThread;

// Raised only by OpenComm and CheckPort, with one of three messages.
class ECommsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
inline constexpr const char* kMsgAlreadyOpen = "Already have a Comm File Open";
inline constexpr const char* kMsgNotCommHandle = "File Handle is not a Comm Handle.";
inline constexpr const char* kMsgNoRxThread = "Unable To Create Rx Thread";
// Told (OnNote) when the port sent more than the receive path holds
// (kRxBound) without anyone asking: the request ends, and no other goes out
// on that open of the port.
inline constexpr const char* kMsgOverrun =
    "The port sent more than 64 KiB that nobody asked for: check that it is the unit's line and that nothing "
    "else sends on it.";

// Port to open, stored as port number - 1 in one byte; values past COM32 are
// opened the same way (number = value + 1).
enum class TComport : std::uint8_t {
    COM1 = 0, COM2, COM3, COM4, COM5, COM6, COM7, COM8,
    COM9, COM10, COM11, COM12, COM13, COM14, COM15, COM16,
    COM17, COM18, COM19, COM20, COM21, COM22, COM23, COM24,
    COM25, COM26, COM27, COM28, COM29, COM30, COM31, COM32
};
enum class TStopBits : std::uint8_t { sb1 = 0, sb1_5 = 1, sb2 = 2 };
enum class TParity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

using TReceiveDataEvent = std::function<void(const std::uint8_t* Buffer, std::uint16_t BufferLength)>;
using TReceiveMsgEvent = std::function<void(std::int32_t condnum)>;
using TTimeOutEvent = std::function<void()>;
// Every byte that goes out (sent = true, when it is written) or comes in (when
// the receive thread read it), for a trace of the line.
using TTraceEvent = std::function<void(bool sent, const std::uint8_t* bytes, std::size_t length,
                                       std::chrono::steady_clock::time_point at)>;
// A line for the run log about a network port: where it connected, what the
// server confirmed, the round trip, each Telnet command after that.
using TNoteEvent = std::function<void(const std::string& line)>;
// The port a frame write is in progress on, or nullptr when it has ended.
using TWritingEvent = std::function<void(platform::Port* writing)>;

// A network port reopened at the bootloader hand-over is tried again while
// its server still refuses or closes new connections, for this long.
inline constexpr std::chrono::milliseconds kReconnectLimit{3000};
inline constexpr std::chrono::milliseconds kReconnectPause{100};

// Modbus asks for 1.75 ms of silence between frames above 19200 baud.
inline constexpr std::chrono::microseconds kFrameGap{1750};
// A line that never falls silent for that long (a second master, a babbling
// device) gets the request anyway after this long: the window's thread waits
// no longer, and the request then fails as any garbled one does.
inline constexpr std::chrono::milliseconds kFrameGapLimit{1000};

// Serial result codes (RxResult and WaitForResult's value):
//   n >= 1  condition n of the attached set recognised the reply (success)
//   0       the reply time-out ran out
//   -1      no result: a request is in progress, the component is idle, or
//           the port is not open
//   -2      the port is being closed, or was closed while already closed
inline constexpr std::int32_t kRxTimeout = 0;
inline constexpr std::int32_t kRxNoResult = -1;
inline constexpr std::int32_t kRxClosing = -2;

// Reply time-outs count ticks of the 100 ms reply timer; the first tick after
// a send does not count, so `tim` ends the wait after about (tim + 1) x 100 ms.
inline constexpr int kReplyTickMs = 100;
inline constexpr std::uint16_t kNoTimeout = 65535;  // wait for the reply for ever

// "COM" + n for n <= 9, otherwise the device form "\\.\COM" + n.
std::string CommPortName(long long n);

class TKbrnComms : public QObject {
public:
    explicit TKbrnComms(QObject* owner = nullptr);
    ~TKbrnComms() override;

    // Settings (published properties); they take effect at the next OpenComm
    // (line settings also at UpdateDCB).
    TComport pCommPort = TComport::COM1;
    // The port to open by its name instead of pCommPort, when not empty: a
    // COM name ("COM3", through the device registry as pCommPort's), a
    // device path ("/dev/ttyUSB0", "/dev/pts/3", a by-id link) or a network
    // port's URL ("socket://HOST:PORT", "rfc2217://HOST:PORT").
    std::string pPortName;
    std::uint32_t pBaudRate = 9600;
    std::uint8_t pDataBits = 8;
    TStopBits pStopBits = TStopBits::sb1;
    TParity pParity = TParity::None;
    std::uint16_t pRxBuffSize = 256;
    std::uint32_t pInterCharTime = 0;  // ms; 0 = derived from the baud rate at open
    // Leave an FTDI adapter's latency timer as it is (for the rare adapter
    // that misbehaves at 1 ms); by default OpenComm lowers it to 1 ms.
    bool pKeepLatencyTimer = false;
    // The faster turnaround, chosen by the user: the receive thread hands
    // bytes on as they are read instead of after the line's silence, so a
    // request ends the moment its conditions complete; a send then waits
    // until the line has been silent for kFrameGap, as the receive thread
    // sees it: bytes it read after the completing frame (the rest of a
    // longer reply, a second frame, noise) count, handled yet or not. Takes
    // effect at the next OpenComm. Off: every reply waits out the read
    // interval.
    bool pFastTurnaround = false;

    TReceiveDataEvent OnReceiveData;  // every received block
    TReceiveMsgEvent OnReceiveMsg;    // every completed condition (streaming use)
    TTimeOutEvent OnTimeOut;          // the reply time-out ran out
    TTraceEvent OnTrace;              // every byte sent and received
    TNoteEvent OnNote;                // a network port's lines for the log
    // Told the open port just before a frame is written, and nullptr once
    // the write has ended. Meanwhile the main thread handles no event (a
    // line that takes nothing holds it for up to 2 s), and the port stays
    // open: another thread may end the write through the port's Stop_Waits()
    // (the write fails, and the port waits on nothing more until closed).
    TWritingEvent OnWriting;

    std::int32_t StartEnd_Cond = -1;  // first condition (from 0) that matched start and end, or -1
    std::int32_t RxResult = 0;        // the serial result code above
    bool AppClosing = false;          // kept for the users; the component does not read it
    bool Busy_Flag = false;           // set by a user for the length of a request

    // Attaches the caller's condition set; it must live until DetachCond.
    void AttachCond(TRxCondition* cond) { RxCond = cond; }
    void DetachCond() { RxCond = nullptr; }
    // Feeds one byte to the attached set's pattern matching.
    void CheckCondFlags(std::uint8_t ch);
    // Counts one byte in every condition without matching.
    void UpdateRxCharCounts();
    // Whether port `p` exists and is free now. Raises ECommsError when the
    // name opens something that is not a serial device.
    bool CheckPort(std::int32_t p);
    // Whether condition `condnum` of the attached set is complete; false with
    // no set or a number outside 1..Cond_count.
    bool CheckReply(std::uint16_t condnum) const;
    void ClearFlags();
    void ClearRxBuffer();
    // Closes the port: a wait in progress returns -1. On a closed port it
    // only sets RxResult to -2, which refuses sends until the next OpenComm.
    void CloseComm();
    void ConditionCheck();
    // The lowest complete condition number, or -1.
    std::int32_t GetCondition() const;
    // Copies parts of the reply that condition `condnum` recognised into buf
    // (room for bufsize + 1 bytes): the last `pre` bytes of the pre part (all
    // when < 0), `mid` bytes from the message part's start (all when < 0),
    // `post` bytes of the post part (through the newest byte when < 0).
    // Returns the count copied, never more than bufsize, and writes a zero
    // after it. 0 with buf[0] = 0 when no set is attached or the number is
    // not 1..Cond_count.
    std::uint16_t GetReply(std::uint16_t condnum, std::uint8_t* buf, std::uint16_t bufsize,
                           std::int32_t pre, std::int32_t mid, std::int32_t post) const;
    // How many bytes of the current reply the ring holds from its start: no
    // GetReply copies more.
    std::uint32_t Reply_Bytes_Held() const
    {
        return std::min<std::uint32_t>(rxFill_, static_cast<std::uint32_t>(RxBuffer.size()));
    }
    // Takes the oldest unread byte out of the ring; false when it is empty.
    bool GetNextChar(std::uint8_t* ch);
    // Sends one byte with no reply time-out; false when closed or not sent.
    bool PutChar(std::uint8_t b);
    // Opens CommPort with the current settings and starts the receive
    // thread. A port named by a socket:// or rfc2217:// URL is reached
    // over the network: the look-up, the connect and the Telnet
    // negotiation each run aside while the application's events are
    // handled (a CloseComm meanwhile gives the open up), and each of them
    // fails after 3 s at the latest. False when the port is missing or held by another open, or the
    // settings are unusable (RxBufferSize 0; BaudRate 0 with no
    // InterCharTimeOut). Raises ECommsError when already open, when the name
    // is not a serial device, or when the thread cannot start.
    bool OpenComm();
    // Applies the line settings to the open port; nothing when closed.
    void UpdateDCB();
    // Clears the ring, arms the reply time-out `tim` and writes the frame
    // with DTR cleared around it; returns when it has been written. False
    // when the port is closing or closed or not every byte was written.
    bool SendCommData(const std::uint8_t* txstr, std::uint16_t txstrlen, std::uint16_t tim);
    // Sleeps in the event loop until a result: n >= 1, 0 on time-out, -1 when
    // the port is (or gets) closed, -2 after a double close.
    std::int32_t WaitForResult();
    // Waits without processing events for at most ReplyTimout x 100 ms; as no
    // block can be handled meanwhile, it returns 0 unless a result was
    // already recorded.
    std::int32_t WaitForResult_T();

    // Exclusive-or check: 1 when buf[en + 1] is the XOR of buf[st..en], else 0.
    static std::int32_t BCC_Check(const std::uint8_t* buf, std::uint16_t st, std::uint16_t en);
    // Index after the first pair first, second ('*' matches any byte) in
    // buf[0..n-1] (buf[n] may be read); 0 when there is none.
    static std::uint16_t Find_Char(const std::uint8_t* buf, std::uint8_t first, std::uint8_t second,
                                   std::uint16_t n);
    // Copies len bytes; with zt_flag a zero byte follows them.
    static void Byte_Move(const std::uint8_t* src, std::uint8_t* dest, std::int32_t len, bool zt_flag);

    bool IsOpen() const { return hCommFile != nullptr; }
    // Why the latest OpenComm or CheckPort failed (Ok when it did not).
    platform::OpenResult LastOpenResult() const { return lastOpen_; }
    // The adapter's latency timer as the latest OpenComm left it.
    const platform::Latency_Timer& LatencyTimer() const { return latency_; }
    // When OpenComm lowered an adapter's latency timer, the value it found
    // is given back when the port is let go for good: at a CloseComm without
    // Hold_Claim, when Hold_Claim(false) gives up a closed port, or with the
    // component. The hand-over's close and reopen under Hold_Claim leave it
    // lowered.
    // The device path of the open port (a network port's URL); empty when
    // closed.
    const std::string& DevicePath() const;
    // The round trip the open network port measured at its connect, in ms;
    // nullopt for a local port or none.
    std::optional<double> Network_Round_Trip_Ms() const;
    // While held, CloseComm keeps the claim on the port, so that the
    // bootloader hand-over's reopen finds the port still ours and no other
    // updater takes it in between. Giving up the hold on a closed port gives
    // up the claim.
    void Hold_Claim(bool hold);
    // True while received bytes are on their way to the main thread: unread
    // in the port, in the receive thread's hands, or posted in a block not
    // handled yet. Tests count the reply timer's ticks only while it is
    // false, so that a loaded machine never turns a slow hand-over into a
    // time-out.
    bool Bytes_In_Hand() const;
    // The read interval the receive thread uses for the open port, in ms.
    std::uint32_t ReadInterval() const { return readInterval_; }
    // The name OpenComm opens for the current CommPort.
    std::string PortName() const;
    // The name OpenComm opens: pPortName, or CommPort's name.
    std::string Port_To_Open() const;

    // Tests that run many time-outs shorten the reply timer's tick in-process
    // by this factor (0.1 makes it 10 ms); time-outs still count ticks, so
    // every wait keeps its proportions. The updater never changes it: 1, a
    // 100 ms tick. A factor of 0 or less restores 1. Takes effect at the next
    // send.
    static void Set_Tick_Scale(double factor);
    // The tick in milliseconds as scaled; 0 only when a test scales it that far.
    static int Tick_Ms();

private:
    class TCommWindow;
    friend class TCommWindow;

    bool Open_Port(const std::string& name);
    bool Write(const std::uint8_t* bytes, std::size_t length);
    void Overrun();
    void Pass_Notes();
    void CloseRxThread();
    void CommTimer();
    void CommWndProc(QEvent* event);
    void HandleRxChr(const std::uint8_t* ch, std::uint32_t chlen);
    void EndWait();
    void ReleasePort();  // ends the receive thread, closes the port, frees the ring and (unless held) the claim
    void ArmReply(std::uint16_t tim);
    void Keep_Frame_Gap() const;
    std::chrono::steady_clock::time_point Line_Last_Active(std::chrono::steady_clock::time_point now) const;
    void Restore_Latency_Timer();
    void Trace_Sent(const std::uint8_t* bytes, std::size_t length) const;
    bool StillCurrent(std::uint32_t generation) const { return IsOpen() && generation == generation_; }

    // Counts SendCommData's ring clears; the receive thread stamps each read
    // with it, so bytes read before a send never count toward its reply.
    // Declared before the thread, which reads it, so it outlives the thread.
    std::atomic<std::uint32_t> sends_{0};
    // What the receive thread publishes: when it last found bytes on the
    // line (the frame gap is kept from it), a burst in its hands, the blocks
    // it posted.
    TLine_State line_;
    std::uint32_t handled_ = 0;  // receive blocks the main thread has taken, current or not
    std::unique_ptr<TRxThread> RxThread;
    std::unique_ptr<platform::Port> hCommFile;
    TRxCondition* RxCond = nullptr;
    std::vector<std::uint8_t> RxBuffer;
    std::uint16_t RxBuffHead = 0;
    std::uint16_t RxBuffTail = 0;
    // Slots from index 0 that hold bytes of the current reply: GetReply never
    // reads past them, so bytes a full ring dropped are never made up.
    std::uint32_t rxFill_ = 0;
    QTimer* Timer = nullptr;
    std::uint16_t CommTimout = 0;
    std::uint16_t ReplyTimout = 0;
    std::uint16_t TimerMult = 0;
    TCommWindow* FHWnd = nullptr;
    bool pollEvent_ = false;         // a result is ready, or the port is closing
    bool pollTimeoutEvent_ = false;  // the reply time-out ran out
    bool waiting_ = false;           // WaitForResult is handling events
    std::uint32_t readInterval_ = 0;
    platform::OpenResult lastOpen_ = platform::OpenResult::Ok;
    platform::Latency_Timer latency_;
    // The adapter whose timer an open lowered and what it found there, until
    // it is given back; kept across the hand-over's reopen, which finds the
    // timer at 1 already.
    struct Lowered_Timer {
        std::string identifier;
        platform::Latency_Timer timer;
    };
    std::optional<Lowered_Timer> lowered_;
    platform::Port_Claim claim_;
    bool holdClaim_ = false;
    bool overrun_ = false;        // the port sent more than kRxBound unasked: no more requests on it
    bool opening_ = false;        // a network open is waiting aside
    bool openCancelled_ = false;  // CloseComm came meanwhile
    // A frame that the line takes no byte of for this long is not written.
    static constexpr int kWriteStallMs = 2000;
    // Counts opens; blocks read on an earlier open are dropped.
    std::uint32_t generation_ = 0;
};

}  // namespace comms
