// The TCP client over Winsock against a listening socket of the test's own
// on loopback: connect, a request and its reply, the peer's close, and a
// port where nobody listens; the connect over IPv4, IPv6 and by name, on
// the application's thread and in place; a host that never answers, and a
// stop from another thread.
#include "platform/net/net_socket.h"
#include "platform/net/tcp_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

class Loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // `address` is zero-initialised, so sin_port is 0 and the system picks a free port; the
        // getsockname below reads back which one it chose.
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        int length = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // The port comes back in network byte order, so ntohs turns it into the host-order number
        // that Connect takes.
        port = ntohs(address.sin_port);
    }
    void TearDown() override
    {
        // A test that closes a socket itself sets the member to INVALID_SOCKET, so nothing is
        // closed twice here.
        if (peer != INVALID_SOCKET) ::closesocket(peer);
        if (listener != INVALID_SOCKET) ::closesocket(listener);
        ::WSACleanup();
    }
    SOCKET listener = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
    std::uint16_t port = 0;
};

TEST_F(Loopback, ARequestAndItsReplyThenThePeersClose)
{
    platform::Tcp_Client client;
    // Connect returns before anyone calls accept: the listen backlog holds the finished
    // connection, so the accept below returns at once.
    client.Connect("127.0.0.1", port, 3000);
    ASSERT_TRUE(client.Connected());
    peer = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);

    const std::uint8_t request[] = {1, 3, 0, 0, 0, 1};
    client.Write(request);
    char got[16] = {};
    // All six bytes are expected from one recv on loopback; the buffer of 16 leaves room to catch
    // a longer write.
    ASSERT_EQ(::recv(peer, got, sizeof got, 0), 6);
    EXPECT_EQ(std::memcmp(got, request, sizeof request), 0);

    EXPECT_FALSE(client.Check_For_Data_On_Source(50));  // nothing yet: the time passes
    const char reply[] = {1, 3, 2, 0, 42};
    ASSERT_EQ(::send(peer, reply, sizeof reply, 0), 5);
    ASSERT_TRUE(client.Check_For_Data_On_Source(3000));
    EXPECT_EQ(client.Input_Size(), 5u);
    // Five bytes are buffered: a read of 2 takes `1, 3`, and a read of 10 returns only the 3 that
    // are left.
    EXPECT_EQ(client.Read_Bytes(2), (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(client.Read_Bytes(10), (std::vector<std::uint8_t>{2, 0, 42}));

    ::closesocket(peer);
    peer = INVALID_SOCKET;
    // Once the peer has closed, the data check returns false and the client counts itself
    // disconnected, so a later write throws.
    EXPECT_FALSE(client.Check_For_Data_On_Source(3000));
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.Write(request), platform::Tcp_Error);
}

TEST_F(Loopback, NobodyListeningIsAnError)
{
    ::closesocket(listener);
    listener = INVALID_SOCKET;
    platform::Tcp_Client client;
    EXPECT_THROW(client.Connect("127.0.0.1", port, 3000), platform::Tcp_Error);
    EXPECT_FALSE(client.Connected());
}

// A listening socket on the loopback address of `family`, with room for
// `backlog` waiting connections.
SOCKET Listen_On_Loopback(int family, int backlog, std::uint16_t& port)
{
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void; a
    // failure is recorded and the socket is still returned.
    const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int length = 0;
    if (family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&a);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_loopback;
        // The length matches the family's own structure, so bind and getsockname both see the
        // right size.
        length = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&a);
        four->sin_family = AF_INET;
        four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *four;
    }
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), length), 0);
    EXPECT_EQ(::listen(s, backlog), 0);
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
    // The port sits in a different structure for each family, so it is read through the matching
    // cast.
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return s;
}

// Only pairs WSAStartup with WSACleanup; each test makes and closes its own sockets.
class Winsock : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { ::WSACleanup(); }
};

TEST_F(Winsock, ConnectsOverIPv4IPv6AndByNameAsideAndInPlace)
{
    const struct {
        const char* host;
        int family;
    } cases[] = {
        {"127.0.0.1", AF_INET},
        {"[::1]", AF_INET6},
        {"localhost", AF_INET},
    };
    for (const bool aside : {true, false}) {
        // With an application the connect runs aside while its events go on.
        int argc = 1;
        char name[] = "platform_win32_tests";
        char* argv[] = {name, nullptr};
        // `app` is destroyed at the end of each pass, so the in-place pass runs with no
        // application at all.
        std::optional<QCoreApplication> app;
        if (aside) app.emplace(argc, argv);
        for (const auto& c : cases) {
            const std::string what = std::string(c.host) + (aside ? " (aside)" : " (in place)");
            std::uint16_t port = 0;
            const SOCKET listener = Listen_On_Loopback(c.family, 4, port);
            platform::Tcp_Client client;
            EXPECT_NO_THROW(client.Connect(c.host, port, 3000)) << what;
            EXPECT_TRUE(client.Connected()) << what;
            const SOCKET peer = ::accept(listener, nullptr, nullptr);
            EXPECT_NE(peer, INVALID_SOCKET) << what;
            if (peer != INVALID_SOCKET) ::closesocket(peer);
            ::closesocket(listener);
        }
    }
}

// A listener whose queue of connections is full drops further requests
// without a word: the connect ends at its time-out, or at once on a stop
// raised from another thread.
TEST_F(Winsock, ASilentHostEndsAtTheTimeOutOrAtTheStop)
{
    std::uint16_t port = 0;
    // A backlog of 0; the blocking connect of `queued` below takes the one place, so later
    // connection requests get no answer.
    const SOCKET listener = Listen_On_Loopback(AF_INET, 0, port);
    const SOCKET queued = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::connect(queued, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    // A numeric IPv4 host needs no name lookup, so exactly one address is expected.
    const std::vector<platform::net::Address> address = platform::net::Look_Up("127.0.0.1", port);
    ASSERT_EQ(address.size(), 1u);
    const struct {
        const char* what;
        int timeoutMs;
        int stopAfterMs;  // -1: no stop
        platform::net::Connected outcome;
    } cases[] = {
        {"time-out", 1000, -1, platform::net::Connected::No_Answer},
        {"stop", 10000, 200, platform::net::Connected::Failed},
    };
    for (const auto& c : cases) {
        // A fresh signal for each case, so the raise in the stop case cannot carry into another
        // case.
        platform::net::Stop_Signal stop;
        std::thread stopper([&] {
            // In the time-out case the thread ends at once; it is still joined, so both cases
            // follow the same path.
            if (c.stopAfterMs < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
            stop.Raise();
        });
        QElapsedTimer took;
        took.start();
        platform::net::Socket s = platform::net::kNo_Socket;
        EXPECT_EQ(platform::net::Connect(address[0], c.timeoutMs, s, &stop), c.outcome) << c.what;
        const qint64 ms = took.elapsed();
        stopper.join();
        // Neither failing outcome may hand back a socket.
        EXPECT_EQ(s, platform::net::kNo_Socket) << c.what;
        if (c.stopAfterMs < 0) {
            // Only without a stop must the full time-out pass; 50 ms of slack allows for timer
            // granularity (at least 950 ms for 1000).
            EXPECT_GE(ms, c.timeoutMs - 50) << c.what;
        }
        // Upper bounds: 1000 + 1500 = 2500 ms for the time-out, 200 + 1500 = 1700 ms for the stop,
        // far below its 10000 ms time-out.
        EXPECT_LT(ms, (c.stopAfterMs < 0 ? c.timeoutMs : c.stopAfterMs) + 1500) << c.what;
    }
    ::closesocket(queued);
    ::closesocket(listener);
}

}  // namespace
