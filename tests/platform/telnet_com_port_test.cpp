// The Telnet COM-PORT codec: the line's bytes escaped and recovered whatever
// pieces the network cuts them into, commands kept out of the data, the
// server's confirmations read, and the options negotiated so that no server
// can start a loop of answers.
#include "platform/net/network_port.h"
#include "platform/net/telnet_com_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace platform::telnet;
using Bytes = std::vector<std::uint8_t>;

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Telnet_Com_Port, WhatTheClientSends)
{
    EXPECT_EQ(Escape(Bytes{0x01, 0xFF, 0x10, 0xFF, 0xFF}), (Bytes{0x01, 0xFF, 0xFF, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Opening(), (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 44}));
    // 115200 is 00 01 C2 00; then 8 data bits, no parity, one stop bit, no
    // flow control, each as its own sub-negotiation.
    EXPECT_EQ(Line_Settings(115200),
              (Bytes{IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE, IAC, SB, 44, 2, 8, IAC, SE, IAC, SB, 44, 3, 1, IAC,
                     SE, IAC, SB, 44, 4, 1, IAC, SE, IAC, SB, 44, 5, 1, IAC, SE}));
    // A 0xFF inside a value is doubled too.
    EXPECT_EQ(Com_Port_Command(kSet_Baudrate, Bytes{0x00, 0x00, 0x00, 0xFF}),
              (Bytes{IAC, SB, 44, 1, 0x00, 0x00, 0x00, 0xFF, 0xFF, IAC, SE}));
}

// The server's stream as pieces of every size: the data and the commands
// come out the same whatever the cuts.
TEST(Telnet_Com_Port, TheServersStreamSplitsIntoDataAndCommandsWhereverItIsCut)
{
    const struct {
        const char* what;
        Bytes stream;
        Bytes data;
        std::vector<Decoder::Command> commands;
    } cases[] = {
        {"plain data with CR NUL and CR LF", {0x0D, 0x00, 0x0D, 0x0A, 0x10, 0x03}, {0x0D, 0x00, 0x0D, 0x0A, 0x10, 0x03}, {}},
        {"a doubled 0xFF is one data byte", {0x01, IAC, IAC, 0x02}, {0x01, 0xFF, 0x02}, {}},
        {"negotiations between data bytes",
         Join({{0x01}, {IAC, DO, 44}, {0x02}, {IAC, WILL, 0}, {0x03}}),
         {0x01, 0x02, 0x03},
         {{DO, 44, {}}, {WILL, 0, {}}}},
        {"a confirmation with an escaped 0xFF in its value",
         Join({{0x55}, {IAC, SB, 44, 101, 0, 0, 0, IAC, IAC, IAC, SE}, {0x66}}),
         {0x55, 0x66},
         {{SB, 44, {101, 0, 0, 0, 0xFF}}}},
        {"NOP and go-ahead are nothing", {0x01, IAC, 241, 0x02, IAC, 249}, {0x01, 0x02}, {}},
        {"a sub-negotiation cut short by a negotiation",
         Join({{IAC, SB, 44, 101, 0}, {IAC, WONT, 5}, {0x07}}),
         {0x07},
         {{WONT, 5, {}}}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
            Decoder d;
            Bytes data;
            std::vector<Decoder::Command> commands;
            for (std::size_t at = 0; at < c.stream.size(); at += piece)
                d.Feed(std::span(c.stream).subspan(at, std::min(piece, c.stream.size() - at)), data, commands);
            EXPECT_EQ(data, c.data) << c.what << ", pieces of " << piece;
            ASSERT_EQ(commands.size(), c.commands.size()) << c.what << ", pieces of " << piece;
            for (std::size_t i = 0; i < commands.size(); ++i) {
                EXPECT_EQ(commands[i].verb, c.commands[i].verb) << c.what;
                EXPECT_EQ(commands[i].option, c.commands[i].option) << c.what;
                EXPECT_EQ(commands[i].payload, c.commands[i].payload) << c.what;
            }
        }
    }
}

// A sub-negotiation longer than any server's is dropped whole; the data
// after it comes through.
TEST(Telnet_Com_Port, AnEndlessSubNegotiationIsDropped)
{
    Bytes stream{IAC, SB, 44, 101};
    stream.insert(stream.end(), 10000, 0x41);
    stream.insert(stream.end(), {IAC, SE, 0x42});
    Decoder d;
    Bytes data;
    std::vector<Decoder::Command> commands;
    d.Feed(stream, data, commands);
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(data, Bytes{0x42});
}

// The answers owed to each command of a stream, one negotiator from its
// opening on.
std::vector<Bytes> Answers(Negotiator& n, const std::vector<Decoder::Command>& commands)
{
    std::vector<Bytes> answers;
    for (const auto& c : commands) answers.push_back(n.Take(c));
    return answers;
}

TEST(Telnet_Negotiation, AnswersAtMostOncePerChangeOfState)
{
    const Bytes none;
    const struct {
        const char* what;
        std::vector<Decoder::Command> commands;
        std::vector<Bytes> answers;
        bool binaryBoth;
        bool comPort;
    } cases[] = {
        // What Debian 12's ser2net (4.3) sends to our opening: its own
        // options are refused once each, its agreements answer nothing.
        {"ser2net's answer to our opening",
         {{WILL, 3, {}}, {DO, 3, {}}, {WILL, 1, {}}, {DONT, 1, {}}, {DO, 0, {}}, {WILL, 0, {}}, {DO, 44, {}}},
         {{IAC, DONT, 3}, {IAC, WONT, 3}, {IAC, DONT, 1}, none, none, none, none},
         true,
         true},
        // A server that asks for the same option again and again gets one
        // refusal, whatever it asks and however often.
        {"a flood of requests for options we do not take",
         {{DO, 99, {}}, {DO, 99, {}}, {DO, 99, {}}, {WILL, 99, {}}, {WILL, 99, {}}, {DO, 99, {}}},
         {{IAC, WONT, 99}, none, none, {IAC, DONT, 99}, none, none},
         false,
         false},
        {"agreements repeated change nothing",
         {{DO, 0, {}}, {DO, 0, {}}, {WILL, 0, {}}, {WILL, 0, {}}, {DO, 44, {}}, {DO, 44, {}}},
         {none, none, none, none, none, none},
         true,
         true},
        // Switched off and on again: one answer for each switch, none for a
        // switch to the state it is in.
        {"BINARY taken back and given again",
         {{DO, 0, {}}, {DONT, 0, {}}, {DONT, 0, {}}, {DO, 0, {}}, {WILL, 0, {}}, {WONT, 0, {}}, {WONT, 0, {}}},
         {none, {IAC, WONT, 0}, none, {IAC, WILL, 0}, none, {IAC, DONT, 0}, none},
         false,
         false},
        {"a request that comes before our opening is answered is our answer",
         {{WONT, 0, {}}, {WILL, 0, {}}},
         {none, {IAC, DO, 0}},
         false,
         false},
    };
    for (const auto& c : cases) {
        Negotiator n;
        EXPECT_EQ(n.Open(), Opening()) << c.what;
        EXPECT_EQ(Answers(n, c.commands), c.answers) << c.what;
        EXPECT_EQ(n.Line().binarySending && n.Line().binaryReceiving, c.binaryBoth) << c.what;
        EXPECT_EQ(n.Line().comPort, c.comPort) << c.what;
    }
}

// A server that will not have BINARY one way or the other, or COM-PORT, is
// no RFC 2217 server for the unit: said at once, not after the time-out.
TEST(Telnet_Negotiation, ARefusalOfOurOptionsIsSeenAtOnce)
{
    const struct {
        const char* what;
        Decoder::Command refusal;
    } cases[] = {
        {"no BINARY from us", {DONT, 0, {}}},
        {"no BINARY from the server", {WONT, 0, {}}},
        {"no COM-PORT", {DONT, 44, {}}},
    };
    for (const auto& c : cases) {
        Negotiator n;
        n.Open();
        EXPECT_FALSE(n.Refused()) << c.what;
        EXPECT_EQ(n.Take(c.refusal), Bytes{}) << c.what;  // a refusal of a request is not answered
        EXPECT_TRUE(n.Refused()) << c.what;
    }
}

TEST(Telnet_Negotiation, ConfirmationsAreReadAndBinaryBothWaysIsPartOfThem)
{
    const std::vector<Decoder::Command> settings = {
        {SB, 44, {101, 0x00, 0x01, 0xC2, 0x00}}, {SB, 44, {102, 8}}, {SB, 44, {103, 1}},
        {SB, 44, {104, 1}},  {SB, 44, {105, 8}},  // DTR on: not the flow control's answer
    };
    const struct {
        const char* what;
        std::vector<Decoder::Command> options;
        bool all;
    } cases[] = {
        {"everything", {{DO, 44, {}}, {DO, 0, {}}, {WILL, 0, {}}}, true},
        {"no word on BINARY from the server", {{DO, 44, {}}, {DO, 0, {}}}, false},
        {"no word on BINARY from us", {{DO, 44, {}}, {WILL, 0, {}}}, false},
        {"COM-PORT taken back", {{DO, 44, {}}, {DO, 0, {}}, {WILL, 0, {}}, {DONT, 44, {}}}, false},
    };
    for (const auto& c : cases) {
        Negotiator n;
        n.Open();
        Answers(n, c.options);
        Answers(n, settings);
        EXPECT_FALSE(n.Line().All()) << c.what << ": the flow control's answer is still to come";
        n.Take({SB, 44, {105, 1}});
        EXPECT_EQ(n.Line().All(), c.all) << c.what;
        EXPECT_EQ(n.Line().baudRate, 115200u) << c.what;
        EXPECT_EQ(n.Line().dataSize, 8) << c.what;
    }
}

}  // namespace

namespace {

// A network port's URL, as the engineer types it: read whole, or refused.
TEST(Network_Url, IsReadWholeOrRefused)
{
    const struct {
        const char* text;
        bool ok;
        bool telnet;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"socket://192.0.2.7:4001", true, false, "192.0.2.7", 4001},
        {"RFC2217://plant-room-pi:2217", true, true, "plant-room-pi", 2217},
        {"rfc2217://[2001:db8::1]:2217", true, true, "2001:db8::1", 2217},
        {"socket://host:65535", true, false, "host", 65535},
        {"socket://host", false, false, "", 0},
        {"socket://host:", false, false, "", 0},
        {"socket://:4001", false, false, "", 0},
        {"socket://host:0", false, false, "", 0},
        {"socket://host:65536", false, false, "", 0},
        {"socket://host:40x1", false, false, "", 0},
        {"socket://host:4001/path", false, false, "", 0},
        {"socket://2001:db8::1:4001", false, false, "", 0},  // IPv6 needs its brackets
        {"rfc2217://[2001:db8::1:2217", false, false, "", 0},
        {"rfc2217://[]:2217", false, false, "", 0},
        {"rfc2217://user@host:2217", false, false, "", 0},
        {"rfc2217://ho st:2217", false, false, "", 0},
        {"telnet://host:23", false, false, "", 0},
        {"/dev/ttyUSB0", false, false, "", 0},
    };
    for (const auto& c : cases) {
        const auto url = platform::Parse_Network_Url(c.text);
        EXPECT_EQ(url.has_value(), c.ok) << c.text;
        if (!url || !c.ok) continue;
        EXPECT_EQ(url->telnet, c.telnet) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->text, c.text);
    }
    EXPECT_TRUE(platform::Is_Network_Url("Socket://x"));
    EXPECT_FALSE(platform::Is_Network_Url("/dev/socket://x"));
}

}  // namespace
