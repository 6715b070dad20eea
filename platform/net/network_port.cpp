#include "platform/net/network_port.h"

#include "platform/ascii.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSocket_Scheme = "socket://";
constexpr std::string_view kRfc2217_Scheme = "rfc2217://";
// The speed the unit's line runs at, end to end.
constexpr std::uint32_t kLine_Speed = 115200;

bool Starts_No_Case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && Equals_No_Case(text.substr(0, prefix.size()), prefix);
}

// Rounds up, so 0.2 ms left counts as 1 ms and a wait is not cut short; 0 once `due` has passed,
// which every caller takes as the end of its loop.
int Ms_Until(Clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string Option_Name(std::uint8_t option)
{
    if (option == telnet::kBinary) return "BINARY";
    if (option == telnet::kCom_Port) return "COM-PORT";
    return "option " + std::to_string(option);
}

std::string Com_Port_Name(std::uint8_t code)
{
    // Index 0 is empty because subcommand codes start at 1; a base of 0, or one past the table,
    // falls back to the bare number.
    static constexpr const char* kNames[] = {"",
                                             "SET-BAUDRATE",
                                             "SET-DATASIZE",
                                             "SET-PARITY",
                                             "SET-STOPSIZE",
                                             "SET-CONTROL",
                                             "NOTIFY-LINESTATE",
                                             "NOTIFY-MODEMSTATE",
                                             "FLOWCONTROL-SUSPEND",
                                             "FLOWCONTROL-RESUME",
                                             "SET-LINESTATE-MASK",
                                             "SET-MODEMSTATE-MASK",
                                             "PURGE-DATA"};
    // Codes above kServer_Offset are the server's replies and map back to the client code's name
    // with " (server)" added.
    const bool server = code > telnet::kServer_Offset;
    const unsigned base = server ? code - telnet::kServer_Offset : code;
    if (base == 0 || base >= std::size(kNames)) return "command " + std::to_string(code);
    return std::string(kNames[base]) + (server ? " (server)" : "");
}

const char* Parity_Name(std::uint8_t v)
{
    // Confirmed_Text passes 0 when the server never confirmed parity, which lands on "unknown";
    // the same holds for Stop_Name and Flow_Name.
    switch (v) {
    case 1: return "none";
    case 2: return "odd";
    case 3: return "even";
    case 4: return "mark";
    case 5: return "space";
    default: return "unknown";
    }
}

const char* Stop_Name(std::uint8_t v)
{
    switch (v) {
    case 1: return "1";
    case 2: return "2";
    case 3: return "1.5";
    default: return "unknown";
    }
}

const char* Flow_Name(std::uint8_t v)
{
    switch (v) {
    case 1: return "none";
    case 2: return "XON/XOFF";
    case 3: return "hardware";
    default: return "unknown";
    }
}

}  // namespace

bool Is_Network_Url(std::string_view text)
{
    return Starts_No_Case(text, kSocket_Scheme) || Starts_No_Case(text, kRfc2217_Scheme);
}

std::optional<Network_Url> Parse_Network_Url(std::string_view text)
{
    Network_Url url;
    url.text = std::string(text);
    std::string_view rest;
    if (Starts_No_Case(text, kSocket_Scheme)) {
        rest = text.substr(kSocket_Scheme.size());
    } else if (Starts_No_Case(text, kRfc2217_Scheme)) {
        url.telnet = true;
        rest = text.substr(kRfc2217_Scheme.size());
    } else {
        return std::nullopt;
    }
    std::string_view host;
    std::string_view port;
    // A bracketed host must be followed at once by ":" and the port, and must itself hold a colon,
    // so "[::1]:7000" gives host "::1" and port "7000", while "[box]:7000" is refused.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
        host = rest.substr(1, close - 1);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
        port = rest.substr(close + 2);
    } else {
        // Without brackets the last colon splits host from port ("box:7000" gives "box" and
        // "7000"); a colon still left in the host means an unbracketed IPv6 address.
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs its brackets
    }
    // Control characters, spaces, non-ASCII bytes and the URL delimiters listed are refused, so
    // the host cannot carry a path, user part, query or fragment.
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7F || c == '/' || c == '[' || c == ']' || c == '@' || c == '?' || c == '#')
            return std::nullopt;
    }
    unsigned number = 0;
    // from_chars must consume the whole port text, so "70a" fails at `end` and "+70" or an empty
    // port fail at `ec`; an overflow sets `ec` too, and 0 is out of range.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || number < 1 || number > 65535)
        return std::nullopt;
    url.host = std::string(host);
    url.port = static_cast<std::uint16_t>(number);
    return url;
}

std::string Telnet_Command_Text(const telnet::Decoder::Command& c)
{
    // Only the four negotiation verbs print without a payload; every other verb is printed as a
    // subnegotiation, with its payload bytes in decimal.
    switch (c.verb) {
    case telnet::DO: return "IAC DO " + Option_Name(c.option);
    case telnet::DONT: return "IAC DONT " + Option_Name(c.option);
    case telnet::WILL: return "IAC WILL " + Option_Name(c.option);
    case telnet::WONT: return "IAC WONT " + Option_Name(c.option);
    default: break;
    }
    std::string text = "IAC SB " + Option_Name(c.option);
    if (c.option == telnet::kCom_Port && !c.payload.empty()) {
        text += ' ';
        // For COM-PORT the first payload byte is the subcommand and is named; the bytes after it
        // stay numeric.
        text += Com_Port_Name(c.payload.front());
        for (std::size_t i = 1; i < c.payload.size(); ++i) {
            text += ' ';
            text += std::to_string(c.payload[i]);
        }
    } else {
        for (const std::uint8_t b : c.payload) {
            text += ' ';
            text += std::to_string(b);
        }
    }
    return text + " IAC SE";
}

Network_Port::Network_Port(Network_Url url, net::Socket socket, std::string address, std::chrono::microseconds connectTime)
    : url_(std::move(url)), closer_{socket}, socket_(socket), address_(std::move(address)), connectTime_(connectTime),
      wait_(socket), writer_(socket)
{
}

// Stops any blocked wait or send before the members are destroyed, so the waiter and writer can
// finish before the closer shuts the socket.
Network_Port::~Network_Port()
{
    Stop_Waits();
}

Net_Trouble Network_Port::Connect(const Network_Url& url, const std::vector<net::Address>& addresses, int timeoutMs,
                                  std::unique_ptr<Network_Port>& out)
{
    out.reset();
    // One deadline covers every address: each connect gets only what remains, so a first address
    // that takes the whole timeoutMs leaves none for the rest.
    const auto due = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Also the result for an empty address list; a Refused seen anywhere is kept even when later
    // addresses time out.
    Net_Trouble trouble = Net_Trouble::No_Answer;
    for (const net::Address& address : addresses) {
        const int left = Ms_Until(due);
        if (left == 0) break;
        net::Socket socket = net::kNo_Socket;
        const auto started = Clock::now();
        const net::Connected c = net::Connect(address, left, socket);
        if (c == net::Connected::Ok) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
            // The constructor is private, which rules out make_unique here.
            out.reset(new Network_Port(url, socket, address.text, took));
            return Net_Trouble::None;
        }
        // One address that refuses is said so, unless another answers.
        if (c == net::Connected::Refused) trouble = Net_Trouble::Refused;
    }
    return trouble;
}

bool Network_Port::Send(const std::vector<std::uint8_t>& bytes)
{
    // Only queues: a 0 from Queue is taken as refusal, and nothing waits for the bytes to leave.
    return writer_.Queue(bytes) != 0;
}

void Network_Port::Note(std::string line)
{
    const std::lock_guard lock(notes_lock_);
    // Past kMax_Notes a line is dropped but counted, so Take_Notes can still report how many went
    // unlogged.
    if (notes_.size() < kMax_Notes) notes_.push_back(std::move(line));
    else ++notesDropped_;
}

bool Network_Port::Note_Room()
{
    // A flood's lines are not even written out: counted only.
    const std::lock_guard lock(notes_lock_);
    // Checked before a caller builds the text, so under a flood each command costs one count
    // instead of a string.
    if (notes_.size() < kMax_Notes) return true;
    ++notesDropped_;
    return false;
}

std::vector<std::string> Network_Port::Take_Notes()
{
    const std::lock_guard lock(notes_lock_);
    // The dropped count becomes one extra line at the end and is reset; exchange then hands over
    // every line and leaves the list empty for the next take.
    if (notesDropped_ > 0) {
        std::string line = "telnet: ";
        line += std::to_string(notesDropped_);
        line += " more commands not logged";
        notes_.push_back(std::move(line));
        notesDropped_ = 0;
    }
    return std::exchange(notes_, {});
}

Net_Trouble Network_Port::Prepare(int timeoutMs)
{
    const auto due = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t buffer[512];
    std::vector<std::uint8_t> data;
    std::vector<telnet::Decoder::Command> commands;
    // A waiter or writer that could not be set up leaves the port unusable; this is reported as
    // In_Use.
    if (!wait_.Ready() || !writer_.Ready()) return Net_Trouble::In_Use;

    if (!url_.telnet) {
        // A raw port says nothing of itself; the TCP connect is its round
        // trip. A server whose serial side is taken closes a new connection
        // at once (ser2net says so first); a unit never speaks unasked, so
        // whatever comes before the close is the server's.
        roundTrip_ = connectTime_;
        settings_ = Confirmed_Text();
        // The look ends at whichever comes first, the overall deadline or kNet_Closed_At_Once: 100
        // ms even when 3000 ms remain.
        const auto look = std::min(due, Clock::now() + kNet_Closed_At_Once);
        for (int left; (left = Ms_Until(look)) > 0;) {
            const Port_Wake w = wait_.Wait(left);
            if (w == Port_Wake::Stop) return Net_Trouble::No_Answer;
            // Silence means nothing more came within the look, so the server kept the connection;
            // a negative Receive means it closed.
            if (w == Port_Wake::Silence) break;
            if (wait_.Receive(buffer, sizeof buffer) < 0) return Net_Trouble::In_Use;
        }
        return roundTrip_ > kNet_Round_Trip_Limit ? Net_Trouble::Round_Trip_Too_Long : Net_Trouble::None;
    }

    // Telnet: the options first; the settings once the server takes
    // COM-PORT commands; then every setting's confirmation.
    if (!Send(negotiator_.Open())) return Net_Trouble::In_Use;
    // These two bracket the round trip; firstReply is only ever set after settingsSent, so both
    // hold a value when the loop breaks.
    std::optional<Clock::time_point> settingsSent;
    std::optional<Clock::time_point> firstReply;
    for (;;) {
        const telnet::Confirmed& line = negotiator_.Line();
        if (negotiator_.Refused()) return Net_Trouble::Not_Rfc2217;
        // The settings go out once, the first time the negotiator reports COM-PORT accepted.
        if (line.comPort && !settingsSent) {
            settingsSent = Clock::now();
            if (!Send(telnet::Line_Settings(kLine_Speed))) return Net_Trouble::In_Use;
        }
        if (line.All() && firstReply) break;
        const int left = Ms_Until(due);
        // The deadline ends the negotiation as Not_Rfc2217 even when some settings were already
        // confirmed.
        if (left == 0) return Net_Trouble::Not_Rfc2217;
        const Port_Wake w = wait_.Wait(left);
        if (w == Port_Wake::Stop) return Net_Trouble::No_Answer;
        // A silent wait loops back, so the refusal and the deadline are checked again before the
        // next wait.
        if (w == Port_Wake::Silence) continue;
        const long n = wait_.Receive(buffer, sizeof buffer);
        if (n < 0) return Net_Trouble::In_Use;  // closed on us: the port is someone else's
        // Taken right after the receive, before decoding and answering, so that work is not
        // counted in the round trip.
        const auto at = Clock::now();
        data.clear();
        commands.clear();
        decoder_.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), data, commands);
        // The line's bytes before any request are noise: dropped.
        for (const auto& c : commands) {
            if (const auto answer = negotiator_.Take(c); !answer.empty() && !Send(answer)) return Net_Trouble::In_Use;
            // Only the first COM-PORT subnegotiation after the settings went out counts as the
            // reply.
            if (settingsSent && !firstReply && c.verb == telnet::SB && c.option == telnet::kCom_Port) firstReply = at;
        }
    }
    // Settings sent at t and the first reply read at t + 40 ms give 40000 µs, under the 250 ms
    // limit.
    roundTrip_ = std::chrono::duration_cast<std::chrono::microseconds>(*firstReply - *settingsSent);
    settings_ = Confirmed_Text();
    if (roundTrip_ > kNet_Round_Trip_Limit) return Net_Trouble::Round_Trip_Too_Long;
    // DTR as it stays between frames: raised, once. Its answer is logged
    // when it comes, not waited for: a serial side on a pseudo-terminal
    // cannot honour DTR.
    const std::uint8_t on[] = {telnet::kControl_Dtr_On};
    Send(telnet::Com_Port_Command(telnet::kSet_Control, on));
    Note("telnet: sent " + Telnet_Command_Text({telnet::SB, telnet::kCom_Port, {telnet::kSet_Control, on[0]}}));
    return Net_Trouble::None;
}

std::string Network_Port::Confirmed_Text() const
{
    if (!url_.telnet) return "raw TCP, the server's serial side as it is set";
    const auto& c = negotiator_.Line();
    return "server confirmed " + (c.baudRate ? std::to_string(*c.baudRate) : std::string("unknown")) + " baud, " +
           (c.dataSize ? std::to_string(*c.dataSize) : std::string("unknown")) + " data bits, parity " +
           Parity_Name(c.parity.value_or(0)) + ", " + Stop_Name(c.stopSize.value_or(0)) + " stop bit(s), flow control " +
           Flow_Name(c.control.value_or(0));
}

bool Network_Port::Write(const std::uint8_t* data, std::size_t length, int stallMs)
{
    const std::span<const std::uint8_t> bytes(data, length);
    // On Telnet each 0xFF is doubled before queuing; Queue's result marks the end of these bytes,
    // 0 meaning they were not queued, and Flush is asked to reach that end within stallMs.
    const std::uint64_t end = url_.telnet ? writer_.Queue(telnet::Escape(bytes)) : writer_.Queue(bytes);
    return end != 0 && writer_.Flush(end, stallMs);
}

void Network_Port::Purge(bool receiveOnly)
{
    // A raw port has no way to ask the server for a purge, so nothing is sent.
    if (!url_.telnet) return;
    const std::uint8_t which[] = {static_cast<std::uint8_t>(receiveOnly ? 1 : telnet::kPurge_Both)};
    Send(telnet::Com_Port_Command(telnet::kPurge_Data, which));
    Note("telnet: sent " + Telnet_Command_Text({telnet::SB, telnet::kCom_Port, {telnet::kPurge_Data, which[0]}}));
}

std::size_t Network_Port::Unread() const
{
    return net::Unread(socket_);
}

Port_Wake Network_Port::Wait(int timeoutMs)
{
    return wait_.Wait(timeoutMs);
}

long Network_Port::Read(std::uint8_t* into, std::size_t room)
{
    // Once an answer could not be queued, every later Read fails at once without touching the
    // socket.
    if (failed_) return -1;
    const long n = wait_.Receive(into, room);
    // Zero, a failure, or any read on a raw port passes through unchanged.
    if (n <= 0 || !url_.telnet) return n;
    decoded_.clear();
    commands_.clear();
    decoder_.Feed(std::span<const std::uint8_t>(into, static_cast<std::size_t>(n)), decoded_, commands_);
    // Never more bytes than came in: IAC IAC becomes one, commands none.
    std::copy(decoded_.begin(), decoded_.end(), into);
    for (const auto& c : commands_) {
        if (Note_Room()) Note("telnet: received " + Telnet_Command_Text(c));
        const auto answer = negotiator_.Take(c);
        if (answer.empty()) continue;
        if (!Send(answer)) {
            failed_ = true;
            return -1;
        }
        // An answer is laid out as IAC, verb, option, so bytes 1 and 2 rebuild the command for the
        // log without a payload.
        if (Note_Room()) Note("telnet: sent " + Telnet_Command_Text({answer[1], answer[2], {}}));
    }
    return static_cast<long>(decoded_.size());
}

void Network_Port::Stop_Waits()
{
    wait_.Stop();
    writer_.Stop();
}

bool Network_Port::Can_Wait() const
{
    // Both the waiter and the writer must have been set up; Prepare refuses with In_Use on the
    // same test.
    return wait_.Ready() && writer_.Ready();
}

}  // namespace platform
