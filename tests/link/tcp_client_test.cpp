// The network connect shared by the network ports and the Modbus TCP
// client: IPv4, IPv6 and names; a refusal, an unknown name and a host that
// never answers; a stop from another thread or from the window; and the
// window's events handled while the client connects.
#include "platform/net/net_socket.h"
#include "platform/net/tcp_client.h"
#include "tests/link/tcp_peers.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

namespace net = platform::net;

// Accepts the client's connection on `listener` and proves it is this one:
// a byte the client sends arrives there.
void Expect_Connected_To(int listener, platform::Tcp_Client& client, const std::string& what)
{
    const int peer = tcppeers::Accept_Within(listener, 3000);
    ASSERT_GE(peer, 0) << what;
    const std::uint8_t byte = 0x5A;
    client.Write({&byte, 1});
    std::uint8_t got = 0;
    EXPECT_EQ(::recv(peer, &got, 1, 0), 1) << what;
    EXPECT_EQ(got, byte) << what;
    ::close(peer);
}

// On the window's thread (the look-up and the connect run aside while its
// events go on) and on a thread without events (they run in place).
TEST(Tcp_Client_Connect, ReachesLoopbackOverIPv4IPv6AndByName)
{
    const struct {
        const char* host;
        int family;
    } cases[] = {
        {"127.0.0.1", AF_INET},
        {"::1", AF_INET6},
        {"[::1]", AF_INET6},
        {"localhost", AF_INET},
    };
    for (const bool aside : {true, false}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.host) + (aside ? " (aside)" : " (in place)");
            const int listener = tcppeers::Loopback_Listener(c.family, 4);
            platform::Tcp_Client client;
            const auto connect = [&] { client.Connect(c.host, tcppeers::Local_Port(listener), 3000); };
            if (aside) {
                EXPECT_NO_THROW(connect()) << what;
            } else {
                std::thread elsewhere([&] { EXPECT_NO_THROW(connect()) << what; });
                elsewhere.join();
            }
            ASSERT_TRUE(client.Connected()) << what;
            Expect_Connected_To(listener, client, what);
            ::close(listener);
        }
    }
}

// Each failure is the client's error, the window's events go on while it is
// waited for, and a host that never answers is given up at the time-out.
TEST(Tcp_Client_Connect, FailuresEndAsTheClientsErrorWithTheWindowResponsive)
{
    tcppeers::Silent_Host silent;
    const struct {
        const char* what;
        std::string host;
        std::uint16_t port;
        const char* error;
        bool waitsTheTimeOut;
    } cases[] = {
        {"refused", "127.0.0.1", tcppeers::Unused_Port(), "Connection refused", false},
        {"unknown name", "no-such-host.invalid", 502, "Host not found: no-such-host.invalid", false},
        {"no answer", "127.0.0.1", silent.Port(), "Connection timed out", true},
    };
    constexpr int kTimeOutMs = 1500;
    for (const auto& c : cases) {
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(50);
        platform::Tcp_Client client;
        QElapsedTimer took;
        took.start();
        std::string error;
        try {
            client.Connect(c.host, c.port, kTimeOutMs);
        } catch (const platform::Tcp_Error& e) {
            error = e.what();
        }
        const qint64 ms = took.elapsed();
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(client.Connected()) << c.what;
        if (c.waitsTheTimeOut) {
            EXPECT_GE(ms, kTimeOutMs - 50) << c.what;
            EXPECT_LT(ms, kTimeOutMs + 2000) << c.what;
            // A thread held for the whole wait would tick once at most.
            EXPECT_GE(ticks, 10) << c.what;
        }
    }
}

// Whatever ends the wait from the window's side (its close, or the link
// dropped by a handler meanwhile) ends it at once, not at the time-out.
TEST(Tcp_Client_Connect, AStopDuringTheConnectEndsItAtOnce)
{
    const struct {
        const char* what;
        bool disconnect;  // else the stop says so
    } cases[] = {
        {"stop", false},
        {"Disconnect from a handler", true},
    };
    for (const auto& c : cases) {
        tcppeers::Silent_Host silent;
        platform::Tcp_Client client;
        bool closing = false;
        QElapsedTimer sinceStop;
        QTimer::singleShot(200, [&] {
            sinceStop.start();
            if (c.disconnect) client.Disconnect();
            else closing = true;
        });
        std::string error;
        try {
            client.Connect("127.0.0.1", silent.Port(), 10000, [&closing] { return closing; });
        } catch (const platform::Tcp_Error& e) {
            error = e.what();
        }
        ASSERT_TRUE(sinceStop.isValid()) << c.what;
        EXPECT_LT(sinceStop.elapsed(), 1000) << c.what;
        EXPECT_EQ(error, "Socket Error: Stopped") << c.what;
        EXPECT_FALSE(client.Connected()) << c.what;
    }
}

// The stop a network port's own thread gives its connect: raised before or
// during the wait, the connect ends at once with no socket.
TEST(Net_Connect, AStopFromAnotherThreadEndsTheConnect)
{
    tcppeers::Silent_Host silent;
    const std::vector<net::Address> to = net::Look_Up("127.0.0.1", silent.Port());
    ASSERT_EQ(to.size(), 1u);
    for (const int raiseAfterMs : {-1, 200}) {
        net::Stop_Signal stop;
        if (raiseAfterMs < 0) stop.Raise();
        std::thread raiser([&] {
            if (raiseAfterMs < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(raiseAfterMs));
            stop.Raise();
        });
        QElapsedTimer took;
        took.start();
        net::Socket s = net::kNo_Socket;
        EXPECT_EQ(net::Connect(to[0], 10000, s, &stop), net::Connected::Failed) << raiseAfterMs;
        EXPECT_LT(took.elapsed(), 1500) << raiseAfterMs;
        EXPECT_EQ(s, net::kNo_Socket) << raiseAfterMs;
        raiser.join();
    }
}

// A name's addresses are tried in turn: one that refuses gives way to the
// next, and the refusal is said when none answers.
TEST(Net_Connect, TheFirstAddressThatAnswersWins)
{
    const int listener = tcppeers::Loopback_Listener(AF_INET, 4);
    const std::uint16_t served = tcppeers::Local_Port(listener);
    const net::Address refusing = net::Look_Up("::1", tcppeers::Unused_Port()).at(0);
    const net::Address serving = net::Look_Up("127.0.0.1", served).at(0);
    const struct {
        const char* what;
        std::vector<net::Address> addresses;
        net::Connected outcome;
    } cases[] = {
        {"refused, then served", {refusing, serving}, net::Connected::Ok},
        {"only refused", {refusing}, net::Connected::Refused},
        {"no address", {}, net::Connected::Failed},
    };
    for (const auto& c : cases) {
        net::Socket s = net::kNo_Socket;
        std::string to;
        EXPECT_EQ(net::Connect_First(c.addresses, 3000, s, &to), c.outcome) << c.what;
        if (c.outcome == net::Connected::Ok) {
            EXPECT_EQ(to, "127.0.0.1:" + std::to_string(served)) << c.what;
            const int peer = tcppeers::Accept_Within(listener, 3000);
            EXPECT_GE(peer, 0) << c.what;
            if (peer >= 0) ::close(peer);
        }
        EXPECT_EQ(s != net::kNo_Socket, c.outcome == net::Connected::Ok) << c.what;
        net::Close(s);
    }
    ::close(listener);
}

}  // namespace
