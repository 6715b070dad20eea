#pragma once
// A serial port on the far side of a Telnet connection with the COM-PORT
// option (RFC 2217), as serial device servers and ser2net serve it: the
// bytes of the line travel as Telnet data, in BINARY mode both ways so that
// CR NUL and CR LF pass untouched; a 0xFF data byte travels doubled (IAC
// IAC); the line's settings are COM-PORT sub-negotiations, each confirmed
// by the server with its command's code plus 100 and the value in force.
//
// This is the codec alone: what to send, and the server's stream split into
// the line's bytes and Telnet traffic, so that commands never reach the
// reply conditions. It holds no socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::telnet {

inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t SE = 240;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kCom_Port = 44;

// COM-PORT commands from the client; the server confirms with code + 100.
inline constexpr std::uint8_t kSet_Baudrate = 1;
inline constexpr std::uint8_t kSet_Datasize = 2;
inline constexpr std::uint8_t kSet_Parity = 3;
inline constexpr std::uint8_t kSet_Stopsize = 4;
inline constexpr std::uint8_t kSet_Control = 5;
inline constexpr std::uint8_t kPurge_Data = 12;
inline constexpr std::uint8_t kServer_Offset = 100;

// Values of the commands above.
inline constexpr std::uint8_t kParity_None = 1;
inline constexpr std::uint8_t kStop_One = 1;
inline constexpr std::uint8_t kControl_No_Flow = 1;
inline constexpr std::uint8_t kControl_Dtr_On = 8;
inline constexpr std::uint8_t kControl_Dtr_Off = 9;
inline constexpr std::uint8_t kPurge_Both = 3;

// The line's bytes as they go on the connection: each 0xFF doubled.
std::vector<std::uint8_t> Escape(std::span<const std::uint8_t> data);

// IAC verb option.
std::vector<std::uint8_t> Negotiation(std::uint8_t verb, std::uint8_t option);

// IAC SB COM-PORT command value IAC SE, a 0xFF in the value doubled.
std::vector<std::uint8_t> Com_Port_Command(std::uint8_t command, std::span<const std::uint8_t> value);

// The client's opening: WILL and DO BINARY, WILL COM-PORT.
std::vector<std::uint8_t> Opening();

// The line's settings, in the order servers expect them: the speed (four
// bytes, network order), 8 data bits, no parity, one stop bit, no flow
// control.
std::vector<std::uint8_t> Line_Settings(std::uint32_t baudRate);

// What the server has confirmed of the line's settings.
struct Confirmed {
    bool comPort = false;        // it takes COM-PORT commands (DO COM-PORT)
    bool binarySending = false;  // our data goes untranslated (DO BINARY)
    bool binaryReceiving = false;  // its data comes untranslated (WILL BINARY)
    std::optional<std::uint32_t> baudRate;
    std::optional<std::uint8_t> dataSize;
    std::optional<std::uint8_t> parity;
    std::optional<std::uint8_t> stopSize;
    std::optional<std::uint8_t> control;
    // BINARY both ways, COM-PORT, and every setting Line_Settings asks for
    // (with any value: the log says what the server set). Without BINARY a
    // server may turn CR LF into CR and take a 0xFF for a command.
    bool All() const
    {
        return comPort && binarySending && binaryReceiving && baudRate && dataSize && parity && stopSize && control;
    }
};

// The server's stream, split as it arrives in pieces of any size.
class Decoder {
public:
    struct Command {
        std::uint8_t verb = 0;    // DO, DONT, WILL, WONT, or SB
        std::uint8_t option = 0;  // for SB: the option the payload is for
        std::vector<std::uint8_t> payload;  // SB only, IAC IAC undone
    };
    // A sub-negotiation longer than this is no server's: it is dropped.
    static constexpr std::size_t kMax_Payload = 256;

    // Appends the line's bytes of `in` to `data` and each complete command
    // to `commands`.
    void Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data, std::vector<Command>& commands);

private:
    enum class State { Data, Iac, Option, Sub_Option, Sub, Sub_Iac };
    State state_ = State::Data;
    Command current_;
    bool overflow_ = false;
};

// The client's side of the option negotiation, by the Q method of RFC 1143:
// each option has a state on each side (ours: WILL/WONT, the server's:
// DO/DONT) and an answer goes out only when a command changes a state, so
// that two sides can never echo each other for ever. We want BINARY both
// ways and COM-PORT on our side, and nothing else: an option we do not take
// is refused once, and asking again changes nothing and gets no answer. A
// server that keeps switching BINARY on and off gets one answer per switch,
// no more than it sent.
class Negotiator {
public:
    // Our opening (WILL and DO BINARY, WILL COM-PORT) and the states it
    // leaves our options in: asked for, not yet agreed.
    std::vector<std::uint8_t> Open();

    // Takes a server's command: a negotiation moves its option's state, a
    // COM-PORT confirmation goes into what is confirmed. Returns the answer
    // owed (IAC verb option), or nothing.
    std::vector<std::uint8_t> Take(const Decoder::Command& command);

    const Confirmed& Line() const { return confirmed_; }
    // Whether the server has said no to BINARY either way or to COM-PORT,
    // which we asked for: it is no RFC 2217 server we can use.
    bool Refused() const
    {
        return ours_[kBinary].state == Q::No || theirs_[kBinary].state == Q::No || ours_[kCom_Port].state == Q::No;
    }

private:
    enum class Q : std::uint8_t { No, Yes, Want_No, Want_Yes };
    struct Side {
        Q state = Q::No;
        bool refused = false;  // a request for it was refused once already
    };
    static bool Wanted_Ours(std::uint8_t option) { return option == kBinary || option == kCom_Port; }
    static bool Wanted_Theirs(std::uint8_t option) { return option == kBinary; }
    std::vector<std::uint8_t> Enable(Side& side, bool wanted, std::uint8_t agree, std::uint8_t refuse,
                                     std::uint8_t option);
    std::vector<std::uint8_t> Disable(Side& side, std::uint8_t answer, std::uint8_t option);
    void Update();

    Side ours_[256];    // WILL/WONT from us, DO/DONT from the server
    Side theirs_[256];  // WILL/WONT from the server, DO/DONT from us
    Confirmed confirmed_;
};

}  // namespace platform::telnet
