#include "comms/kbrn_comms.h"
#include "link/modbus_rtu.h"
#include "tests/comms/pty_fixture.h"
#include "tests/link/rtu_peers.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr unsigned kPort = 7;
constexpr std::uint16_t kTicks = 3;  // 300-400 ms: quick tests of a silent line

// The unit's answer to the identification read: model 6100 (17 D4), v2.30
// (00 E6), CRC low byte first.
const Bytes kId_Reply = {0x17, 0x03, 0x04, 0x17, 0xD4, 0x00, 0xE6, 0x49, 0xF4};

class Modbus_Rtu : public ::testing::Test {
protected:
    void SetUp() override
    {
        comms.pCommPort = static_cast<comms::TComport>(kPort - 1);
        comms.pBaudRate = 115200;
        comms.pRxBuffSize = 0x4000;
        comms.pInterCharTime = 10;
        ASSERT_TRUE(comms.OpenComm());
    }

    // Answers the next request with `reply` from inside the master's wait,
    // and keeps the request it read.
    void Answer_With(const Bytes& reply, std::size_t requestSize = 8)
    {
        QTimer::singleShot(0, [this, reply, requestSize] {
            request = unit.Read(requestSize);
            if (!reply.empty()) unit.Write(reply);
        });
    }

    testsupport::PtyPair unit;
    testsupport::ScopedComPorts ports{{{kPort, unit.PortPath()}}};
    comms::TKbrnComms comms;
    Bytes request;
};

TEST_F(Modbus_Rtu, RoundTripsWithLibmodbus)
{
    rtupeers::Libmodbus_Slave slave(unit.UnitFd(), 23, std::vector<std::uint16_t>(40, 0));
    std::array<std::uint16_t, 30> thirty{};
    for (std::size_t i = 0; i < thirty.size(); ++i) thirty[i] = static_cast<std::uint16_t>(1000 + i);

    EXPECT_EQ(MB_Write_Single(&comms, 23, 6, 0, 6100, 15), 1);
    EXPECT_EQ(MB_Write_Single(&comms, 23, 6, 1, 230, 15), 1);
    EXPECT_EQ(MB_Write_Multi(&comms, 23, 16, 8, 30, thirty, 15), 1);  // the 69-byte frame
    // What libmodbus stored, so that a byte order wrong both ways cannot
    // cancel out in the read-back below.
    EXPECT_EQ(slave.Register(0), 6100);
    EXPECT_EQ(slave.Register(1), 230);
    EXPECT_EQ(slave.Register(8), 1000);
    EXPECT_EQ(slave.Register(37), 1029);
    std::array<std::uint16_t, 2> id{};
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 0, 2, 15, id), 1);
    EXPECT_EQ(id, (std::array<std::uint16_t, 2>{6100, 230}));
    std::array<std::uint16_t, 30> back{};
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 8, 30, 15, back), 1);
    EXPECT_EQ(back, thirty);
    // Outside libmodbus's map: its exception reply 83 02.
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 100, 2, 15, id), 2);
    EXPECT_EQ(MB_Write_Single(&comms, 23, 6, 100, 1, 15), 2);
    // Another slave address: libmodbus stays silent.
    EXPECT_EQ(MB_Read_Regs(&comms, 24, 3, 0, 2, kTicks, id), 0);
    EXPECT_FALSE(comms.Busy_Flag);
}

TEST_F(Modbus_Rtu, IdentificationReadGoesOutByteForByteAndEndsAfterNineBytes)
{
    Answer_With(kId_Reply);
    std::array<std::uint16_t, 2> id{};
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 0, 2, 15, id), 1);
    EXPECT_EQ(request, (Bytes{0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD}));
    EXPECT_EQ(id, (std::array<std::uint16_t, 2>{6100, 230}));
}

TEST_F(Modbus_Rtu, DamagedAndOddReadReplies)
{
    const Bytes good = kId_Reply;
    Bytes flipped = good;
    flipped.back() ^= 0x01;
    Bytes noise = {0x55, 0xAA, 0x00};
    noise.insert(noise.end(), good.begin(), good.end());
    Bytes stray = {0x55, 0x17, 0xAA};  // a slave address inside the noise starts the reply early
    stray.insert(stray.end(), good.begin(), good.end());
    const struct {
        const char* what;
        Bytes reply;
        int result;
        std::array<std::uint16_t, 2> values;
    } cases[] = {
        {"noise before the reply is skipped", noise, 1, {6100, 230}},
        {"a stray 0x17 in the noise fails cleanly", stray, 0, {0xAAAA, 0xBBBB}},
        {"flipped CRC bit", flipped, 0, {0xAAAA, 0xBBBB}},
        {"exception", {0x17, 0x83, 0x02, 0x21, 0x35}, 2, {0xAAAA, 0xBBBB}},
        {"byte count 0 copies one register", {0x17, 0x03, 0x00, 0x12, 0x34, 0x56, 0x78, 0x07, 0x06}, 1,
         {0x1234, 0xBBBB}},
        {"silence", {}, 0, {0xAAAA, 0xBBBB}},
    };
    for (const auto& c : cases) {
        Answer_With(c.reply);
        std::array<std::uint16_t, 2> values = {0xAAAA, 0xBBBB};
        EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 0, 2, kTicks, values), c.result) << c.what;
        EXPECT_EQ(values, c.values) << c.what;
        EXPECT_FALSE(comms.Busy_Flag) << c.what;
    }
}

TEST_F(Modbus_Rtu, OversizeByteCountStaysInsideTheCallersArray)
{
    // 30 registers announced, the caller asked for and holds one.
    Bytes reply = {0x17, 0x03, 60};
    for (int i = 0; i < 30; ++i) reply.insert(reply.end(), {0x00, static_cast<std::uint8_t>(i + 1)});
    reply.insert(reply.end(), {0x3F, 0x31});
    Answer_With(reply);
    std::array<std::uint16_t, 2> values = {0xAAAA, 0xBBBB};
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 0, 1, kTicks, std::span(values).first(1)), 1);
    EXPECT_EQ(values, (std::array<std::uint16_t, 2>{0x0001, 0xBBBB}));
}

TEST_F(Modbus_Rtu, WriteRepliesAreJudgedOnTheirFraming)
{
    // The echo with its CRC (B2 12) corrupted: that does not matter to a write.
    Answer_With({0x17, 0x67, 0x00, 0x0C, 0x0C, 0x73, 0xB2, 0xED});
    EXPECT_EQ(MB_Write_Single(&comms, 23, 103, 12, 3187, kTicks), 1);
    Answer_With({0x17, 0xE7, 0x01, 0x4B, 0xF4});
    EXPECT_EQ(MB_Write_Single(&comms, 23, 103, 12, 3187, kTicks), 2);
}

TEST_F(Modbus_Rtu, RefusedRequestsSendNothing)
{
    std::array<std::uint16_t, 31> many{};
    EXPECT_EQ(MB_Write_Multi(&comms, 23, 16, 0, 31, many, kTicks), -1);
    EXPECT_EQ(MB_Write_Single(nullptr, 23, 6, 0, 0, kTicks), -1);
    // One exchange at a time: a request made while another waits is refused.
    comms.Busy_Flag = true;
    std::array<std::uint16_t, 2> v{};
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 0, 2, kTicks, v), -1);
    EXPECT_TRUE(comms.Busy_Flag);  // still the outer exchange's
    comms.Busy_Flag = false;
    EXPECT_TRUE(unit.Read(1, 200).empty());
}

TEST_F(Modbus_Rtu, ANestedRequestDuringAWaitLeavesTheOuterExchangeAlone)
{
    int nested = 99;
    QTimer::singleShot(20, [&] {
        std::array<std::uint16_t, 2> v{};
        nested = MB_Read_Regs(&comms, 23, 3, 0, 2, kTicks, v);
        request = unit.Read(8);
        unit.Write(kId_Reply);
    });
    std::array<std::uint16_t, 2> id{};
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 0, 2, 15, id), 1);
    EXPECT_EQ(nested, -1);
    EXPECT_EQ(id, (std::array<std::uint16_t, 2>{6100, 230}));
    EXPECT_FALSE(comms.Busy_Flag);
}

TEST_F(Modbus_Rtu, ClosedPortResults)
{
    QTimer::singleShot(50, [&] { comms.CloseComm(); });
    QElapsedTimer t;
    t.start();
    std::array<std::uint16_t, 2> v{};
    EXPECT_EQ(MB_Read_Regs(&comms, 23, 3, 0, 2, 50, v), -1);  // closed during the wait
    EXPECT_LT(t.elapsed(), 4000);
    EXPECT_EQ(MB_Write_Single(&comms, 23, 6, 0, 0, kTicks), -1);
    comms.CloseComm();
    EXPECT_EQ(MB_Write_Multi(&comms, 23, 16, 0, 2, v, kTicks), -2);
    EXPECT_FALSE(comms.Busy_Flag);
}

}  // namespace
