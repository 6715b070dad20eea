#pragma once
// One port to the unit's line, whatever carries it: a serial device on this
// computer (a USB adapter, a pseudo-terminal; a COM port on Windows), or a
// serial line on the far side of a network, raw (socket://HOST:PORT) or with
// Telnet's COM-PORT option (rfc2217://HOST:PORT). The serial component works
// on this interface alone; each kind is an implementation of its own:
//
//   platform/posix/serial_port_posix.cpp   a POSIX serial device (SerialPort)
//   platform/win32/serial_port_win32.cpp   a Win32 COM port (SerialPort)
//   platform/net/network_port.cpp          raw TCP and RFC 2217 (Network_Port)
//
// A port is opened by its name through Port_Opening: "COMn" or "\\.\COMn"
// (through the device registry), a device path, or a network URL.

#include "platform/port_handle.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Network_Port;
class Port_Claim;
enum class Net_Trouble;

// Line settings in the codes the system stores: stop bits 0 = one, 1 = one
// and a half, 2 = two; parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;
    std::uint8_t stopBits = 0;
    std::uint8_t parity = 0;
};

enum class OpenResult {
    Ok,
    CannotOpen,          // any other failure (the name names no port, an I/O error)
    NoDevice,            // no such device: the adapter is not plugged in (any more)
    PermissionDenied,    // the user may not open it (not in the dialout group)
    InUse,               // another program (or another open of ours) holds it
    NotCharDevice,       // the name opened something that is not a serial device
    CannotClaim,         // the claim that keeps the port ours could not be made
    // A network port (socket://, rfc2217://):
    HostNotFound,        // the name is unknown, or no resolver answered in time
    ConnectionRefused,   // nothing listens on that port
    NoAnswer,            // the host did not answer within 3 s
    NotRfc2217,          // no COM-PORT and BINARY both ways confirmed within 3 s
    NetworkInUse,        // the server closed at once: another computer has the port
    RoundTripTooLong,    // the network is too slow for the unit's reply time-outs
    NetworkCannotClaim,  // the claim that keeps the server's port ours could not be made
};

// What ended a wait of the receive thread on a port.
enum class Port_Wake {
    Bytes,    // the port holds bytes (or has failed: the read says which)
    Silence,  // the time passed with nothing on the line
    Stop,     // Stop_Waits() was called, or the port can no longer be waited on
};

class Port {
public:
    virtual ~Port() = default;

    // What the port is, for the log: its device path, or the URL as given.
    virtual const std::string& Name() const = 0;

    // The line's settings, the driver's RTS toggle and DTR, where the port
    // has them: a network port's line is as its server sets it (for
    // rfc2217:// we set it at connect), and these leave it alone.
    virtual void Configure(const LineSettings& settings) = 0;
    virtual void Enable_Rts_Toggle() = 0;
    virtual void Set_Dtr(bool on) = 0;
    // Discards what waits in both directions, or only what was received.
    virtual void Purge(bool receiveOnly) = 0;
    // Writes every byte and waits until they have left us. False when the
    // write fails, the line takes no byte for `stallMs` milliseconds, or
    // Stop_Waits() was called.
    virtual bool Write(const std::uint8_t* data, std::size_t length, int stallMs) = 0;
    // The bytes received and not read yet; 0 when none or unknown.
    virtual std::size_t Unread() const = 0;

    // The receive thread's. Wait sleeps until the port holds bytes, at most
    // `timeoutMs` (-1: as long as it takes), or until Stop_Waits(). Read
    // takes at most `room` of the line's bytes the port holds now without
    // blocking: the count, 0 when none, -1 when the port failed or hung up.
    virtual Port_Wake Wait(int timeoutMs) = 0;
    virtual long Read(std::uint8_t* into, std::size_t room) = 0;
    // Wakes a Wait for good and ends a Write in progress; any thread, more
    // than once. Nothing on the port waits on its peer after it.
    virtual void Stop_Waits() = 0;
    // Whether the port can be waited on (its stop signal could be made).
    virtual bool Can_Wait() const = 0;

    // Lines for the run log since the last call (a network port's Telnet
    // commands each way). Any thread.
    virtual std::vector<std::string> Take_Notes() { return {}; }
    // The round trip a network port measured at its connect.
    virtual std::optional<std::chrono::microseconds> Round_Trip() const { return std::nullopt; }
    // The device's handle where the port is a device of this computer (for
    // the adapter's latency timer); kNo_Port otherwise.
    virtual Port_Handle Device() const { return kNo_Port; }
};

// Opening a port by its name, in steps: what must happen on the caller's
// thread (the claim that keeps two updaters off one port: on Windows a
// mutex belongs to the thread that takes it) happens in Advance; what may
// wait on the network (the name look-up, the connect, the Telnet
// negotiation, the hand-over's reconnect) runs on threads aside, each wait
// of which ends at Stop(), and each step within its own limit (3 s). A
// local device opens in the first Advance, on the caller's thread.
class Port_Opening {
public:
    // `reopen`: the bootloader hand-over's reopen, which tries a server that
    // still refuses or closes new connections again for `reconnectLimit`,
    // with `reconnectPause` between tries. `ready` is called (from any
    // thread) when Advance has work again; it must stay callable until
    // Stop() or the destructor.
    Port_Opening(std::string name, bool reopen, std::chrono::milliseconds reconnectLimit,
                 std::chrono::milliseconds reconnectPause, std::function<void()> ready);
    // Gives up an opening under way: nothing it left aside waits on the
    // peer, and a port it made goes when its step ends.
    ~Port_Opening();
    Port_Opening(const Port_Opening&) = delete;
    Port_Opening& operator=(const Port_Opening&) = delete;

    // Does what is due on the caller's thread: true when the opening has
    // ended (Result says how), false while a step runs aside; call again
    // when Ready().
    bool Advance(Port_Claim& claim);
    // Whether a step aside has ended (or the opening has); any thread.
    bool Ready() const;
    // When the step aside in progress is given up: Advance is due then,
    // ready or not.
    std::chrono::steady_clock::time_point Due() const;
    // Gives up; any thread. Advance then ends it as CannotOpen.
    void Stop();

    OpenResult Result() const { return result_; }
    // The port opened, once Advance ended with Ok.
    std::unique_ptr<Port> Take() { return std::move(port_); }
    // Lines for the run log about the opening (where a network port
    // connected, what its server confirmed, the round trip).
    std::vector<std::string> Take_Notes() { return std::exchange(notes_, {}); }

    struct Aside;  // what the caller's thread shares with a step aside

private:
    bool End(OpenResult result);
    bool Start(int step, std::chrono::milliseconds limit, std::function<void(Aside&)> work,
               std::unique_ptr<Network_Port> port = nullptr);
    bool Look_Up(std::chrono::milliseconds pause);
    bool Try_Again_Or_End(Net_Trouble trouble);

    std::string name_;
    bool reopen_;
    std::chrono::milliseconds reconnectLimit_;
    std::chrono::milliseconds reconnectPause_;
    std::function<void()> ready_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<Aside> aside_;
    int step_ = 0;
    std::chrono::steady_clock::time_point started_;
    OpenResult result_ = OpenResult::CannotOpen;
    std::unique_ptr<Port> port_;
    std::vector<std::string> notes_;
};

}  // namespace platform
