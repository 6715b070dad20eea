#include "link/modbus_tcp.h"
#include "tests/link/tcp_peers.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tcppeers::Piece;

// Reply to a request with its transaction id and a PDU; length field from the PDU.
Bytes Reply(const Bytes& request, std::uint8_t unit, const Bytes& pdu)
{
    Bytes r = {request[0], request[1], 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), unit};
    r.insert(r.end(), pdu.begin(), pdu.end());
    return r;
}

class Modbus_Tcp : public ::testing::Test {
protected:
    void SetUp() override { MBTCP_Transaction_ID = 0; }
    platform::Tcp_Client client;
};

TEST_F(Modbus_Tcp, RoundTripsWithLibmodbus)
{
    tcppeers::Libmodbus_Server server({6100, 230, 0, 0, 0, 0, 0, 0, 6030, 112, 6087, 224});
    client.Connect("127.0.0.1", server.Port(), 3000);

    std::array<std::uint16_t, 2> id{};
    EXPECT_EQ(MBTCP_Read_Regs(client, 23, 3, 0, 2, 70, id), 1);
    EXPECT_EQ(id, (std::array<std::uint16_t, 2>{6100, 230}));
    EXPECT_EQ(MBTCP_Write_Single(client, 23, 6, 3, 0xBEEF, 70), 1);
    const std::array<std::uint16_t, 3> three = {1, 2, 3};
    EXPECT_EQ(MBTCP_Write_Multi(client, 23, 16, 4, 3, three, 70), 1);
    // What libmodbus stored, independent of the master's own read.
    EXPECT_EQ(server.Register(3), 0xBEEF);
    EXPECT_EQ(server.Register(4), 1);
    EXPECT_EQ(server.Register(6), 3);
    std::array<std::uint16_t, 4> back{};
    EXPECT_EQ(MBTCP_Read_Regs(client, 23, 3, 3, 4, 70, back), 1);
    EXPECT_EQ(back, (std::array<std::uint16_t, 4>{0xBEEF, 1, 2, 3}));
    // Outside libmodbus's map: its 9-byte exception is not the 13 bytes a
    // 2-register read expects, so the exact-size rule gives 0, as soon as the
    // frame is whole by its own length field, not after the 60 s time-out.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(MBTCP_Read_Regs(client, 23, 3, 100, 2, 600, id), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    // A stray exception left waiting does not poison the next exchange.
    EXPECT_EQ(MBTCP_Read_Regs(client, 23, 3, 0, 2, 70, id), 1);
    EXPECT_EQ(MBTCP_Transaction_ID, 6);
}

// The unit's address as the window takes it: IPv4, IPv6 bare or in
// brackets, or a name; libmodbus serves on the loopback address of that kind.
TEST_F(Modbus_Tcp, ReachesTheServerOverIPv4IPv6AndByName)
{
    const struct {
        const char* host;
        const char* node;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"localhost", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        tcppeers::Libmodbus_Server server({6100, 230}, c.node);
        platform::Tcp_Client link;
        ASSERT_NO_THROW(link.Connect(c.host, server.Port(), 3000)) << c.host;
        std::array<std::uint16_t, 2> id{};
        EXPECT_EQ(MBTCP_Read_Regs(link, 23, 3, 0, 2, 70, id), 1) << c.host;
        EXPECT_EQ(id, (std::array<std::uint16_t, 2>{6100, 230})) << c.host;
    }
}

TEST_F(Modbus_Tcp, TransactionCounterMovesOnEveryPathAndWraps)
{
    tcppeers::Scripted_Server silent([](const Bytes&) { return std::vector<Piece>{}; });
    client.Connect("127.0.0.1", silent.Port(), 3000);
    std::array<std::uint16_t, 2> v{};
    MBTCP_Transaction_ID = 65535;
    EXPECT_EQ(MBTCP_Read_Regs(client, 23, 3, 0, 2, 1, v), 0);  // silence: 0 after 100 ms
    EXPECT_EQ(MBTCP_Transaction_ID, 0);
    EXPECT_EQ(MBTCP_Read_Regs(client, 23, 3, 0, 127, 1, v), -1);  // refused, unsent
    EXPECT_EQ(MBTCP_Transaction_ID, 1);
    std::vector<std::uint16_t> many(125, 7);
    EXPECT_EQ(MBTCP_Write_Multi(client, 23, 16, 0, 125, many, 1), -1);
    EXPECT_EQ(MBTCP_Transaction_ID, 2);
    silent.Stop();
    ASSERT_EQ(silent.requests.size(), 1u);
    EXPECT_EQ(silent.requests[0][0], 0xFF);
    EXPECT_EQ(silent.requests[0][1], 0xFF);
}

TEST_F(Modbus_Tcp, RepliesAreJudgedByExactSizeAndHeader)
{
    const Bytes good = {0x03, 0x04, 0x17, 0xD4, 0x00, 0xE6};
    const struct {
        const char* what;
        std::function<std::vector<Piece>(const Bytes&)> answer;
        int result;
    } cases[] = {
        {"normal", [&](const Bytes& r) { return std::vector<Piece>{{Reply(r, 23, good)}}; }, 1},
        {"other unit id", [&](const Bytes& r) { return std::vector<Piece>{{Reply(r, 99, good)}}; }, 1},
        {"in pieces",
         [&](const Bytes& r) {
             const Bytes all = Reply(r, 23, good);
             return std::vector<Piece>{{Bytes(all.begin(), all.begin() + 5)}, {Bytes(all.begin() + 5, all.end()), 50}};
         },
         1},
        {"wrong transaction",
         [&](const Bytes& r) {
             Bytes b = Reply(r, 23, good);
             b[1] ^= 1;
             return std::vector<Piece>{{b}};
         },
         -1},
        {"protocol id",
         [&](const Bytes& r) {
             Bytes b = Reply(r, 23, good);
             b[3] = 1;
             return std::vector<Piece>{{b}};
         },
         -1},
        {"other function", [&](const Bytes& r) { return std::vector<Piece>{{Reply(r, 23, {0x04, 0x04, 1, 2, 3, 4})}}; },
         -1},
        {"wrong length field",
         [&](const Bytes& r) {
             Bytes b = Reply(r, 23, good);
             b[5] = 8;
             return std::vector<Piece>{{b}};
         },
         -1},
        {"exception padded to the exact size",
         [&](const Bytes& r) { return std::vector<Piece>{{Reply(r, 23, {0x83, 0x02, 0, 0, 0, 0})}}; }, 2},
        {"one byte short", [&](const Bytes& r) {
             const Bytes all = Reply(r, 23, good);
             return std::vector<Piece>{{Bytes(all.begin(), all.end() - 1)}};
         },
         0},
        {"one byte over", [&](const Bytes& r) {
             Bytes all = Reply(r, 23, good);
             all.push_back(0);
             return std::vector<Piece>{{all}};
         },
         0},
    };
    for (const auto& c : cases) {
        tcppeers::Scripted_Server server(c.answer);
        platform::Tcp_Client link;
        link.Connect("127.0.0.1", server.Port(), 3000);
        std::array<std::uint16_t, 2> v{};
        EXPECT_EQ(MBTCP_Read_Regs(link, 23, 3, 0, 2, 3, v), c.result) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(v, (std::array<std::uint16_t, 2>{6100, 230})) << c.what;
        }
    }
}

// A peer that accepts the connection and then reads nothing: once every
// buffer between is full, the write gives up with the client's error instead
// of holding the window for good.
TEST_F(Modbus_Tcp, WriteToAPeerThatTakesNothingFails)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);  // the kernel completes the connection; nobody reads
    client.Connect("127.0.0.1", tcppeers::Local_Port(listener), 3000);
    const std::vector<std::uint8_t> flood(64u << 20, 0x55);
    EXPECT_THROW(client.Write(flood), platform::Tcp_Error);
    EXPECT_FALSE(client.Connected());
    ::close(listener);
}

TEST_F(Modbus_Tcp, ConnectFailsCleanly)
{
    // A port nobody listens on: refused at once, raised as the client's error.
    const std::uint16_t port = tcppeers::Unused_Port();
    EXPECT_THROW(client.Connect("127.0.0.1", port, 3000), platform::Tcp_Error);
    EXPECT_FALSE(client.Connected());
    std::array<std::uint16_t, 2> v{};
    EXPECT_THROW(MBTCP_Read_Regs(client, 23, 3, 0, 2, 1, v), platform::Tcp_Error);
    EXPECT_EQ(MBTCP_Transaction_ID, 1);  // counted even when the client throws
}

}  // namespace
