#pragma once
// A unit's serial line on the far side of a network, as serial device
// servers and ser2net serve it:
//
//   socket://HOST:PORT   raw TCP: the server's side is set for the unit
//                        (115200 8N1); the control lines are not ours.
//   rfc2217://HOST:PORT  Telnet with the COM-PORT option: BINARY both ways,
//                        and we set the line to 115200 8N1 without flow
//                        control and wait until the server confirms each
//                        setting; DTR is raised once.
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets. Opening is
// in steps (Port_Opening drives them), each of which may block: the look-up
// and the TCP connect, then the Telnet negotiation. Once open, the receive
// thread waits on the socket and reads through Read, which takes the Telnet
// traffic out, so that only the line's bytes reach the reply conditions.
// Only the port's writer sends: frames, Telnet answers and purges are
// queued to it in order, and nobody waits on a peer that does not read.

#include "platform/net/net_socket.h"
#include "platform/net/socket_wait.h"
#include "platform/net/telnet_com_port.h"
#include "platform/port.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Network_Url {
    bool telnet = false;  // rfc2217://; socket:// otherwise
    std::string host;     // without an IPv6 address's brackets
    std::uint16_t port = 0;
    std::string text;     // as given
};

// Whether `text` begins as a network port does ("socket://", "rfc2217://",
// any case): such a text is never a device path.
bool Is_Network_Url(std::string_view text);
// The URL's parts; nullopt when it is not a whole socket:// or rfc2217://
// URL with a host and a port from 1 to 65535.
std::optional<Network_Url> Parse_Network_Url(std::string_view text);

// Why a network port did not open, each with its own text for the engineer.
enum class Net_Trouble {
    None,
    Host_Not_Found,       // the name is unknown, or no resolver answered in time
    Refused,              // nothing listens on that port
    No_Answer,            // the host did not answer the connect within the limit
    Not_Rfc2217,          // connected, but no COM-PORT option confirmed in time
    In_Use,               // the server closed at once: another computer has the port
    Round_Trip_Too_Long,  // the network is too slow for the unit's reply time-outs
    Cannot_Claim,         // the claim that keeps the port ours could not be made
};

// Notes kept for the log between two takes.
inline constexpr std::size_t kMax_Notes = 1000;

// The limits of each step: a look-up and connect, a negotiation.
inline constexpr std::chrono::milliseconds kNet_Answer_Limit{3000};
// A quarter of the shortest reply time-out the unit's requests use.
inline constexpr std::chrono::milliseconds kNet_Round_Trip_Limit{250};
// A server that closes a new connection within this (ser2net's answer
// when another client has the port) is in use, not merely slow.
inline constexpr std::chrono::milliseconds kNet_Closed_At_Once{100};

class Network_Port final : public Port {
public:
    // The connected socket, before any word of Telnet: from a TCP connect
    // to the first address of `addresses` that takes it within `timeoutMs`
    // (No_Answer otherwise), remembering how long the TCP connect took.
    static Net_Trouble Connect(const Network_Url& url, const std::vector<net::Address>& addresses, int timeoutMs,
                               std::unique_ptr<Network_Port>& out);

    ~Network_Port() override;
    Network_Port(const Network_Port&) = delete;
    Network_Port& operator=(const Network_Port&) = delete;

    // The second step, once the address is ours to use: for rfc2217://,
    // the Telnet negotiation and the line's settings, waited for until
    // BINARY both ways, COM-PORT and every setting are confirmed
    // (Not_Rfc2217 after `timeoutMs`, or at once when the server refuses
    // one of the options), then DTR raised; for socket://, a short look
    // whether the server closes at once. The round trip is measured here and
    // refused above the limit. Blocks, until Stop_Waits() at the latest
    // (then No_Answer).
    Net_Trouble Prepare(int timeoutMs);

    const Network_Url& Url() const { return url_; }
    // The address connected to ("127.0.0.1:7000"), the claim's key.
    const std::string& Address() const { return address_; }
    // The settings the server confirmed, as a line for the log.
    const std::string& Settings_Text() const { return settings_; }

    // The port interface. Write sends the line's bytes as one write (each
    // 0xFF doubled on Telnet); Purge asks the server to discard what its
    // serial side holds (nothing on a raw port); line settings, RTS and DTR
    // are the server's. Read answers the Telnet commands it takes out by
    // queuing the answers for the writer, and keeps them as notes; a server
    // that makes the answers pile up unsent has failed the port.
    const std::string& Name() const override { return url_.text; }
    void Configure(const LineSettings&) override {}
    void Enable_Rts_Toggle() override {}
    void Set_Dtr(bool) override {}
    void Purge(bool receiveOnly) override;
    bool Write(const std::uint8_t* data, std::size_t length, int stallMs) override;
    std::size_t Unread() const override;
    Port_Wake Wait(int timeoutMs) override;
    long Read(std::uint8_t* into, std::size_t room) override;
    void Stop_Waits() override;
    bool Can_Wait() const override;
    // The Telnet commands each way after the negotiation, at most
    // kMax_Notes of them (a server that floods commands gets one line
    // saying how many more went unlogged).
    std::vector<std::string> Take_Notes() override;
    // The first COM-PORT confirmation after the settings went out, or the
    // TCP connect on a raw port.
    std::optional<std::chrono::microseconds> Round_Trip() const override { return roundTrip_; }

private:
    Network_Port(Network_Url url, net::Socket socket, std::string address, std::chrono::microseconds connectTime);
    bool Send(const std::vector<std::uint8_t>& bytes);
    void Note(std::string line);
    bool Note_Room();
    std::string Confirmed_Text() const;

    // Closes the socket after everything that uses it has gone.
    struct Socket_Closer {
        net::Socket socket;
        ~Socket_Closer() { net::Close(socket); }
    };

    Network_Url url_;
    Socket_Closer closer_;
    net::Socket socket_ = net::kNo_Socket;
    std::string address_;
    std::chrono::microseconds connectTime_{};
    std::chrono::microseconds roundTrip_{};
    // Declared after the socket's closer: they go first, the writer handing
    // a last queued word (a purge) to the system before the close.
    net::Socket_Wait wait_;
    net::Socket_Writer writer_;
    telnet::Decoder decoder_;
    telnet::Negotiator negotiator_;
    std::string settings_;
    std::mutex notes_lock_;
    std::vector<std::string> notes_;
    std::size_t notesDropped_ = 0;
    bool failed_ = false;  // the receive thread's: the writer refused an answer
    // The receive thread's own, kept between reads.
    std::vector<std::uint8_t> decoded_;
    std::vector<telnet::Decoder::Command> commands_;
};

// A Telnet command as a line of the log ("IAC SB COM-PORT 108 8", with the
// names the log reader needs).
std::string Telnet_Command_Text(const telnet::Decoder::Command& command);

}  // namespace platform
