// The TCP client over Winsock against a listening socket of the test's own
// on 127.0.0.1: connect, a request and its reply, the peer's close, and a
// port where nobody listens.
#include "platform/net/tcp_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>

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
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        int length = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    void TearDown() override
    {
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
    client.Connect("127.0.0.1", port, 3000);
    ASSERT_TRUE(client.Connected());
    peer = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);

    const std::uint8_t request[] = {1, 3, 0, 0, 0, 1};
    client.Write(request);
    char got[16] = {};
    ASSERT_EQ(::recv(peer, got, sizeof got, 0), 6);
    EXPECT_EQ(std::memcmp(got, request, sizeof request), 0);

    EXPECT_FALSE(client.Check_For_Data_On_Source(50));  // nothing yet: the time passes
    const char reply[] = {1, 3, 2, 0, 42};
    ASSERT_EQ(::send(peer, reply, sizeof reply, 0), 5);
    ASSERT_TRUE(client.Check_For_Data_On_Source(3000));
    EXPECT_EQ(client.Input_Size(), 5u);
    EXPECT_EQ(client.Read_Bytes(2), (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(client.Read_Bytes(10), (std::vector<std::uint8_t>{2, 0, 42}));

    ::closesocket(peer);
    peer = INVALID_SOCKET;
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

}  // namespace
