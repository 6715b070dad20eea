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
    bool comPort = false;  // it takes COM-PORT commands (DO COM-PORT)
    std::optional<std::uint32_t> baudRate;
    std::optional<std::uint8_t> dataSize;
    std::optional<std::uint8_t> parity;
    std::optional<std::uint8_t> stopSize;
    std::optional<std::uint8_t> control;
    // Every setting Line_Settings asks for is confirmed (with any value: the
    // log says what the server set).
    bool All() const { return comPort && baudRate && dataSize && parity && stopSize && control; }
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

// Takes a server's command into what is confirmed, and returns the answer
// owed to it: a refusal of any option other than BINARY and COM-PORT (once
// per request), nothing otherwise.
std::vector<std::uint8_t> Take(const Decoder::Command& command, Confirmed& confirmed);

}  // namespace platform::telnet
