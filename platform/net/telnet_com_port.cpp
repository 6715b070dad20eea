/*
 * Builds the bytes a client sends to an RFC 2217 server and parses what the server sends back.
 * Escape, Negotiation and Com_Port_Command frame single items, and Opening and Line_Settings join
 * them into whole requests. Decoder::Feed is a state machine fed one byte at a time; its state
 * lasts across calls, so a command split between two reads is finished by the next Feed.
 * Negotiator::Take passes each decoded command to Enable or Disable to move that option's Q state,
 * then refreshes confirmed_ through Update and records COM-PORT confirmations. Open should run
 * before the server's answers are taken, so that the options we ask for are in Want_Yes when those
 * answers arrive.
 */
#include "platform/net/telnet_com_port.h"

namespace platform::telnet {

std::vector<std::uint8_t> Escape(std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> out;
    // Eight bytes of headroom cover a few doubled 0xFF bytes; more of them only make the vector
    // grow.
    out.reserve(data.size() + 8);
    for (const std::uint8_t b : data) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
    return out;
}

std::vector<std::uint8_t> Negotiation(std::uint8_t verb, std::uint8_t option)
{
    return {IAC, verb, option};
}

std::vector<std::uint8_t> Com_Port_Command(std::uint8_t command, std::span<const std::uint8_t> value)
{
    // For example, kSet_Datasize with value {8} gives 255 250 44 2 8 255 240.
    std::vector<std::uint8_t> out{IAC, SB, kCom_Port, command};
    const std::vector<std::uint8_t> escaped = Escape(value);
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

std::vector<std::uint8_t> Opening()
{
    std::vector<std::uint8_t> out;
    for (const auto& [verb, option] : {std::pair{WILL, kBinary}, std::pair{DO, kBinary}, std::pair{WILL, kCom_Port}}) {
        const auto n = Negotiation(verb, option);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

std::vector<std::uint8_t> Line_Settings(std::uint32_t baudRate)
{
    // The speed goes most significant byte first: 115200 (0x0001C200) becomes 0, 1, 194, 0.
    const std::uint8_t speed[] = {static_cast<std::uint8_t>(baudRate >> 24), static_cast<std::uint8_t>(baudRate >> 16),
                                  static_cast<std::uint8_t>(baudRate >> 8), static_cast<std::uint8_t>(baudRate)};
    const std::uint8_t eight[] = {8};
    const std::uint8_t none[] = {kParity_None};
    const std::uint8_t one[] = {kStop_One};
    const std::uint8_t noFlow[] = {kControl_No_Flow};
    std::vector<std::uint8_t> out;
    for (const auto& c : {Com_Port_Command(kSet_Baudrate, speed), Com_Port_Command(kSet_Datasize, eight),
                          Com_Port_Command(kSet_Parity, none), Com_Port_Command(kSet_Stopsize, one),
                          Com_Port_Command(kSet_Control, noFlow)})
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

// An IAC at the end of `in` leaves state_ at Iac, so the next call reads its first byte as the
// byte that follows that IAC.
void Decoder::Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data, std::vector<Command>& commands)
{
    for (const std::uint8_t b : in) {
        switch (state_) {
        case State::Data:
            if (b == IAC) state_ = State::Iac;
            else data.push_back(b);
            break;
        case State::Iac:
            if (b == IAC) {
                data.push_back(IAC);  // a doubled 0xFF is one data byte
                state_ = State::Data;
            } else if (b == DO || b == DONT || b == WILL || b == WONT) {
                // The verb is stored now, and the Option state completes the command with the next
                // byte.
                current_ = Command{b, 0, {}};
                state_ = State::Option;
            } else if (b == SB) {
                current_ = Command{SB, 0, {}};
                // Cleared for each new sub-negotiation, so an earlier overlong one does not drop
                // this one.
                overflow_ = false;
                state_ = State::Sub_Option;
            } else {
                // NOP, a go-ahead, a break: nothing of the line's.
                state_ = State::Data;
            }
            break;
        case State::Option:
            current_.option = b;
            commands.push_back(current_);
            state_ = State::Data;
            break;
        case State::Sub_Option:
            current_.option = b;
            // An option byte of 255 is taken as the start of IAC SE or IAC IAC.
            state_ = b == IAC ? State::Sub_Iac : State::Sub;
            break;
        case State::Sub:
            if (b == IAC) {
                state_ = State::Sub_Iac;
            } else if (current_.payload.size() < kMax_Payload) {
                current_.payload.push_back(b);
            } else {
                // Bytes past kMax_Payload are still read up to IAC SE, but the whole command is
                // then dropped.
                overflow_ = true;
            }
            break;
        case State::Sub_Iac:
            if (b == SE) {
                if (!overflow_) commands.push_back(current_);
                state_ = State::Data;
            } else if (b == IAC) {
                if (current_.payload.size() < kMax_Payload) current_.payload.push_back(IAC);
                else overflow_ = true;
                state_ = State::Sub;
            } else {
                // A sub-negotiation cut short by another command: dropped,
                // and the command read as one.
                state_ = State::Iac;
                // The byte is fed again with state_ at Iac, so it is read as the byte after an
                // IAC. This recursion is one level deep, because the Iac case never calls Feed.
                std::span<const std::uint8_t> again(&b, 1);
                Feed(again, data, commands);
            }
            break;
        }
    }
}

std::vector<std::uint8_t> Negotiator::Open()
{
    // With these options at Want_Yes, the server's agreeing DO or WILL is taken as an answer and
    // not answered again.
    ours_[kBinary].state = Q::Want_Yes;
    theirs_[kBinary].state = Q::Want_Yes;
    ours_[kCom_Port].state = Q::Want_Yes;
    Update();
    return Opening();
}

// A request to turn an option on (DO for ours, WILL for theirs).
std::vector<std::uint8_t> Negotiator::Enable(Side& side, bool wanted, std::uint8_t agree, std::uint8_t refuse,
                                             std::uint8_t option)
{
    // For example, an unwanted DO 1 on a side in No sends WONT 1 and sets refused; a second DO 1
    // returns nothing.
    switch (side.state) {
    case Q::No:
        if (wanted) {
            side.state = Q::Yes;
            return Negotiation(agree, option);
        }
        // Refused once; the same request again changes no state.
        if (side.refused) return {};
        side.refused = true;
        return Negotiation(refuse, option);
    case Q::Want_Yes: side.state = Q::Yes; return {};  // the answer to our request
    case Q::Want_No: side.state = Q::No; return {};    // we never ask that: taken as no
    case Q::Yes: return {};
    }
    return {};
}

// A request to turn an option off (DONT for ours, WONT for theirs): always
// agreed, answered only when the option was on.
std::vector<std::uint8_t> Negotiator::Disable(Side& side, std::uint8_t answer, std::uint8_t option)
{
    // A DONT for an option that is already off changes no state and sends nothing, so repeated
    // DONTs get no replies.
    const bool wasOn = side.state == Q::Yes;
    side.state = Q::No;
    return wasOn ? Negotiation(answer, option) : std::vector<std::uint8_t>{};
}

void Negotiator::Update()
{
    // Runs after every command, so Line() and Refused() reflect the latest state.
    confirmed_.comPort = ours_[kCom_Port].state == Q::Yes;
    confirmed_.binarySending = ours_[kBinary].state == Q::Yes;
    confirmed_.binaryReceiving = theirs_[kBinary].state == Q::Yes;
}

std::vector<std::uint8_t> Negotiator::Take(const Decoder::Command& c)
{
    std::vector<std::uint8_t> answer;
    switch (c.verb) {
    case DO: answer = Enable(ours_[c.option], Wanted_Ours(c.option), WILL, WONT, c.option); break;
    case DONT: answer = Disable(ours_[c.option], WONT, c.option); break;
    case WILL: answer = Enable(theirs_[c.option], Wanted_Theirs(c.option), DO, DONT, c.option); break;
    case WONT: answer = Disable(theirs_[c.option], DONT, c.option); break;
    default: break;
    }
    Update();
    // Only a non-empty COM-PORT sub-negotiation goes on to the checks below. All other commands
    // return just the negotiation answer.
    if (c.verb != SB || c.option != kCom_Port || c.payload.empty()) return answer;
    Confirmed& confirmed = confirmed_;
    const std::uint8_t code = c.payload.front();
    const std::span<const std::uint8_t> value = std::span(c.payload).subspan(1);
    // A confirmed speed arrives as code 101 with four bytes, most significant first.
    if (code == kServer_Offset + kSet_Baudrate && value.size() == 4) {
        confirmed.baudRate = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                             (std::uint32_t{value[2]} << 8) | value[3];
    } else if (value.size() == 1) {
        switch (code) {
        case kServer_Offset + kSet_Datasize: confirmed.dataSize = value[0]; break;
        case kServer_Offset + kSet_Parity: confirmed.parity = value[0]; break;
        case kServer_Offset + kSet_Stopsize: confirmed.stopSize = value[0]; break;
        case kServer_Offset + kSet_Control:
            // Only the outbound flow control's answer (1 to 3); DTR's and
            // RTS's come the same way.
            if (value[0] >= 1 && value[0] <= 3) confirmed.control = value[0];
            break;
        default: break;
        }
    }
    return answer;
}

}  // namespace platform::telnet
