#pragma once
// The few socket calls a serial port on the far side of a network needs, the
// same on every system: the name look-up, a connect with a time-out, and a
// non-blocking socket to send on, wait on and read from. On Windows over
// Winsock 2, started once for the process.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
inline constexpr Socket kNo_Socket = ~Socket{0};  // INVALID_SOCKET
#else
using Socket = int;
inline constexpr Socket kNo_Socket = -1;
#endif

#ifdef _WIN32
// Winsock, started once for the process and left running until it ends;
// false when it cannot be.
bool Winsock_Started();
// Waits until the socket can be written: 1, 0 after the time-out, -1 when
// it failed (a refused connect among them).
int Wait_Writable(Socket s, int timeoutMs);
#endif

// One address of a host, as the system's socket calls take it.
struct Address {
    std::vector<std::uint8_t> raw;  // a sockaddr_in or sockaddr_in6
    std::string text;               // "192.0.2.7:2217", "[2001:db8::1]:2217"
};

// Every address of `host` (a name, an IPv4 address, or an IPv6 address
// without brackets) with `port`, in the resolver's order; empty when the
// name is unknown or no resolver can be reached. Blocks for as long as the
// resolver takes: never on a thread that must stay responsive.
std::vector<Address> Look_Up(const std::string& host, std::uint16_t port);

enum class Connected { Ok, Refused, No_Answer, Failed };

// A stop that another thread raises to end a connect at once (a window
// closing, an interrupt). Raised once, it stays raised. A connect sleeps on
// it beside its socket: an eventfd on Linux, an event object on Windows.
class Stop_Signal {
public:
    Stop_Signal();
    ~Stop_Signal();
    Stop_Signal(const Stop_Signal&) = delete;
    Stop_Signal& operator=(const Stop_Signal&) = delete;

    void Raise();  // from any thread
    bool Raised() const { return raised_.load(); }
    // What a wait sleeps on: the eventfd, or the event's HANDLE; -1 (0 on
    // Windows) when the system would not give one, and then a connect sees
    // the stop only before it starts.
    std::intptr_t Waitable() const { return waitable_; }

private:
    std::atomic<bool> raised_{false};
    std::intptr_t waitable_;
};

// Connects within `timeoutMs`. The socket it gives is non-blocking, with
// Nagle's algorithm off, so that each frame leaves at once as one segment.
// With a `stop` that is raised before or during the wait: Failed at once,
// and no socket.
Connected Connect(const Address& address, int timeoutMs, Socket& out, const Stop_Signal* stop = nullptr);

// Tries the addresses in their order within one time-out shared by all, as
// a look-up gives them (a name may have an IPv6 and an IPv4 address, of
// which only one is served): the first that connects wins and `connectedTo`
// gets its text. Otherwise Refused when any address refused, No_Answer when
// none refused and the time ran out or a network said the host is out of
// reach, Failed when nothing was tried (no address, or the stop raised).
Connected Connect_First(const std::vector<Address>& addresses, int timeoutMs, Socket& out,
                        std::string* connectedTo = nullptr, const Stop_Signal* stop = nullptr);

// Waits until the socket has bytes (or has been closed): 1, 0 after the
// time-out, -1 when it cannot be waited on.
int Wait_Readable(Socket s, int timeoutMs);

// Reads what the socket holds now: the count, 0 when it holds nothing yet,
// -1 when the peer has closed the connection or it failed.
long Receive(Socket s, std::uint8_t* into, std::size_t room);

// Sends every byte, waiting while the peer takes nothing for at most
// `stallMs` between bytes taken; false when it fails or stalls.
bool Send_All(Socket s, const std::uint8_t* data, std::size_t length, int stallMs);

// Bytes received and not yet read; 0 when none or unknown.
std::size_t Unread(Socket s);

void Close(Socket s);

}  // namespace platform::net
