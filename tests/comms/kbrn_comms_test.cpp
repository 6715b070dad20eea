// The serial component on a pseudo-terminal: requests, replies, time-outs,
// the ring buffer, opening and closing, and the receive thread's bursts.
#include "comms/kbrn_comms.h"
#include "comms/rx_thread.h"
#include "sim/adapter_tree.h"
#include "sim/virtual_unit.h"
#include "tests/comms/pty_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using comms::TComport;
using comms::TKbrnComms;
using comms::TRxCondition;
using testsupport::Bytes;

constexpr unsigned kPort = 3;  // the unit's pseudo-terminal answers as COM3
constexpr std::uint8_t kSlave = 0x17;

// A write of one register to the identification slave, and its replies.
const Bytes kWriteRequest{kSlave, 0x06, 0x00, 0x10, 0x12, 0x34, 0x8C, 0x71};
const Bytes kWriteReply = kWriteRequest;  // a write is answered by its echo
const Bytes kWriteException{kSlave, 0x86, 0x02, 0xC3, 0xA1};

void AddModbusConditions(TRxCondition& set, std::uint8_t f, std::uint16_t post)
{
    const std::uint8_t start[] = {kSlave};
    const std::uint8_t normal[] = {f};
    const std::uint8_t exception[] = {static_cast<std::uint8_t>(f | 0x80)};
    set.PrepRxBuffNew();
    set.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, normal, comms::kAnyOf, 0, 1, post);
    set.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, exception, comms::kAnyOf, 0, 1, 4);
}

class Comms : public ::testing::Test {
protected:
    void SetUp() override
    {
        comms.pCommPort = static_cast<TComport>(kPort - 1);
        comms.pBaudRate = 115200;
        comms.pRxBuffSize = 16384;
        comms.pInterCharTime = 10;
        AddModbusConditions(set, 0x06, 7);
    }

    void Open() { ASSERT_TRUE(comms.OpenComm()); }

    // Attaches the set and sends the write request, as the Modbus master does.
    void Send(std::uint16_t tim)
    {
        comms.AttachCond(&set);
        comms.ClearFlags();
        ASSERT_TRUE(comms.SendCommData(kWriteRequest.data(), static_cast<std::uint16_t>(kWriteRequest.size()), tim));
    }

    // The unit writes `bytes` after `delayMs` of event processing.
    void UnitWritesLater(int delayMs, Bytes bytes)
    {
        QTimer::singleShot(delayMs, Qt::PreciseTimer, [this, b = std::move(bytes)] { unit.Write(b); });
    }

    // Collects every block the receive thread delivers.
    void RecordBlocks()
    {
        comms.OnReceiveData = [this](const std::uint8_t*, std::uint16_t n) { blocks.push_back(n); };
    }

    testsupport::PtyPair unit;
    testsupport::ScopedComPorts ports{{{kPort, unit.PortPath()}}};
    TRxCondition set;
    TKbrnComms comms;
    std::vector<std::size_t> blocks;
};

TEST_F(Comms, ModbusRepliesGiveTheirConditionAndTheWholeFrame)
{
    struct Case {
        const char* name;
        std::vector<Bytes> bursts;  // 40 ms apart, so each is a block of its own
        int result;
        Bytes reply;  // GetReply(1, ..., 0, -1, -1)
    };
    const Case cases[] = {
        {"normal", {kWriteReply}, 1, kWriteReply},
        {"exception", {kWriteException}, 2, {}},
        {"normal in two bursts", {{kSlave, 0x06, 0x00}, {0x10, 0x12, 0x34, 0x8C, 0x71}}, 1, kWriteReply},
        // The noise is the pre part, which pre = 0 leaves out.
        {"noise before the reply", {{0x00, 0xFF}, kWriteReply}, 1, kWriteReply},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Send(5);
        EXPECT_EQ(unit.Read(kWriteRequest.size()), kWriteRequest);
        for (std::size_t i = 0; i < c.bursts.size(); ++i) UnitWritesLater(static_cast<int>(i) * 40, c.bursts[i]);
        EXPECT_EQ(comms.WaitForResult(), c.result);
        if (c.result == 1) {
            std::vector<std::uint8_t> buf(comms.pRxBuffSize + 1U, 0xEE);
            const auto n = comms.GetReply(1, buf.data(), comms.pRxBuffSize, 0, -1, -1);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.reply);
            EXPECT_EQ(buf[n], 0);
        }
        comms.DetachCond();
    }
}

TEST_F(Comms, ReplyTimeOutCountsTicksAfterTheFirst)
{
    struct Case {
        std::uint16_t tim;
        qint64 atLeastMs, atMostMs;  // about (tim + 1) x 100 ms, with room for a busy machine
    };
    Open();
    for (const auto c : {Case{0, 80, 900}, Case{15, 1500, 3500}}) {
        SCOPED_TRACE(c.tim);
        int timeOuts = 0;
        comms.OnTimeOut = [&timeOuts] { ++timeOuts; };
        QElapsedTimer clock;
        clock.start();
        Send(c.tim);
        EXPECT_EQ(comms.WaitForResult(), comms::kRxTimeout);
        EXPECT_GE(clock.elapsed(), c.atLeastMs);
        EXPECT_LE(clock.elapsed(), c.atMostMs);
        EXPECT_EQ(timeOuts, 1);
    }
}

// Tests shorten the tick in-process; a time-out still counts its ticks.
TEST_F(Comms, ScaledTickShortensTheTimeOut)
{
    Open();
    TKbrnComms::Set_Tick_Scale(0.1);
    EXPECT_EQ(TKbrnComms::Tick_Ms(), 10);
    QElapsedTimer clock;
    clock.start();
    Send(30);  // 3.1 s at the product's tick
    EXPECT_EQ(comms.WaitForResult(), comms::kRxTimeout);
    const qint64 scaled = clock.elapsed();
    TKbrnComms::Set_Tick_Scale(0);  // back to the product's tick
    EXPECT_EQ(TKbrnComms::Tick_Ms(), comms::kReplyTickMs);
    EXPECT_GE(scaled, 250);
    EXPECT_LE(scaled, 1500);
}

TEST_F(Comms, NoTimeOutWaitsForTheReply)
{
    Open();
    QElapsedTimer clock;
    clock.start();
    Send(comms::kNoTimeout);
    UnitWritesLater(600, kWriteReply);  // longer than several ticks
    EXPECT_EQ(comms.WaitForResult(), 1);
    EXPECT_GE(clock.elapsed(), 550);
}

TEST_F(Comms, ReplyCompletingAfterTheTimeOutLeavesZero)
{
    Open();
    Send(0);
    ASSERT_EQ(comms.WaitForResult(), comms::kRxTimeout);
    unit.Write(kWriteReply);
    RecordBlocks();
    ASSERT_TRUE(testsupport::PumpUntil([this] { return !blocks.empty(); }));
    EXPECT_EQ(comms.RxResult, comms::kRxTimeout);
    EXPECT_TRUE(comms.CheckReply(1));  // the bytes were still stored and counted
    std::uint8_t ch = 0;
    ASSERT_TRUE(comms.GetNextChar(&ch));
    EXPECT_EQ(ch, kSlave);
}

TEST_F(Comms, FullRingKeepsTheFirstBytesAndGetReplyStaysInside)
{
    comms.pRxBuffSize = 256;
    Open();
    // A condition that completes on the first byte and takes everything after it.
    const std::uint8_t start[] = {0};
    set.PrepRxBuffNew();
    set.PrepRxBuffAdd(1, start, comms::kAnyOf, 0, nullptr, comms::kAnyOf, 0, 1, 0);
    Send(5);
    Bytes sent(300);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i);
    unit.Write(sent);
    EXPECT_EQ(comms.WaitForResult(), 1);
    ASSERT_TRUE(testsupport::PumpUntil([this] { return set.GetConditionPtr(1)->postchrs == 299; }));

    // The counts say 300 bytes came, the ring kept 255: GetReply copies only those.
    std::vector<std::uint8_t> buf(16385);
    EXPECT_EQ(comms.GetReply(1, buf.data(), 16384, 0, -1, -1), 255);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 255, sent.begin()));
    EXPECT_EQ(comms.GetReply(1, buf.data(), 16384, 0, 0, 400), 254);  // post part: positions 1..254

    Bytes drained;
    std::uint8_t ch = 0;
    while (comms.GetNextChar(&ch)) drained.push_back(ch);
    EXPECT_EQ(drained, Bytes(sent.begin(), sent.begin() + 255));
}

TEST_F(Comms, GetReplyCopiesTheRequestedParts)
{
    // The bootloader's frame form, with a byte after its end.
    const std::uint8_t start[] = {0x10, 0x02};
    const std::uint8_t end[] = {0x10, 0x03};
    set.PrepRxBuffNew();
    set.PrepRxBuffAdd(2, start, comms::kSequence, 2, end, comms::kSequence, 0, 1, 0);
    Open();
    Send(5);
    const Bytes frame{0x55, 0x10, 0x02, 0x21, 0x10, 0x10, 0x05, 0x10, 0x03, 0x77};
    unit.Write(frame);
    ASSERT_EQ(comms.WaitForResult(), 1);

    struct Case {
        std::uint16_t condnum, bufsize;
        std::int32_t pre, mid, post;
        Bytes expected;
    };
    const Case cases[] = {
        {1, 200, 1, -1, -1, {0x10, 0x02, 0x21, 0x10, 0x10, 0x05, 0x10, 0x03, 0x77}},  // the bootloader's use
        {1, 200, -1, 0, 0, {0x55, 0x10}},
        {1, 200, 0, 2, 1, {0x02, 0x21, 0x03}},
        {1, 200, 5, -1, 0, {0x55, 0x10, 0x02, 0x21, 0x10, 0x10, 0x05, 0x10}},
        {1, 3, 1, -1, -1, {0x10, 0x02, 0x21}},  // cut at bufsize
        {2, 200, 1, -1, -1, {}},                // no such condition
        {0, 200, 1, -1, -1, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buf(c.bufsize + 1U, 0xEE);
        const auto n = comms.GetReply(c.condnum, buf.data(), c.bufsize, c.pre, c.mid, c.post);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.expected) << c.condnum << "/" << c.pre << "/" << c.mid;
        EXPECT_EQ(buf[n], 0);
    }
    comms.DetachCond();
    std::uint8_t buf[4] = {0xEE, 0xEE};
    EXPECT_EQ(comms.GetReply(1, buf, 3, 0, -1, -1), 0);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(Comms, ClosedPortResults)
{
    // Never opened: a send is refused and the wait returns at once.
    EXPECT_FALSE(comms.SendCommData(kWriteRequest.data(), 8, 5));
    EXPECT_EQ(comms.WaitForResult(), comms::kRxNoResult);

    Open();
    comms.CloseComm();
    EXPECT_EQ(comms.RxResult, comms::kRxNoResult);
    EXPECT_FALSE(comms.SendCommData(kWriteRequest.data(), 8, 5));
    EXPECT_EQ(comms.WaitForResult(), comms::kRxNoResult);
    EXPECT_FALSE(comms.PutChar(0x55));

    comms.CloseComm();  // twice: sends stay refused until the next open
    EXPECT_FALSE(comms.SendCommData(kWriteRequest.data(), 8, 5));
    EXPECT_EQ(comms.WaitForResult(), comms::kRxClosing);
    EXPECT_EQ(comms.WaitForResult_T(), comms::kRxClosing);

    Open();
    EXPECT_EQ(comms.RxResult, comms::kRxNoResult);
    Send(5);
    unit.Write(kWriteReply);
    EXPECT_EQ(comms.WaitForResult(), 1);
}

TEST_F(Comms, OpenFailuresAndRefusals)
{
    // Already open: raises, and the open port keeps working.
    Open();
    try {
        comms.OpenComm();
        ADD_FAILURE() << "no exception";
    } catch (const comms::ECommsError& e) {
        EXPECT_STREQ(e.what(), "Already have a Comm File Open");
    }
    Send(5);
    unit.Write(kWriteReply);
    EXPECT_EQ(comms.WaitForResult(), 1);

    // Another open of the same port is refused, also for CheckPort; after
    // our close it opens again (the bootloader's hand-over of the port).
    TKbrnComms other;
    other.pCommPort = comms.pCommPort;
    EXPECT_FALSE(other.OpenComm());
    EXPECT_FALSE(other.CheckPort(kPort));
    comms.CloseComm();
    EXPECT_TRUE(other.CheckPort(kPort));
    EXPECT_TRUE(other.OpenComm());
    other.CloseComm();

    // A port that does not exist, and settings that would divide by zero or
    // leave the ring without a slot: false, no exception, still closed.
    struct Refusal {
        unsigned port;
        std::uint32_t baud, interChar;
        std::uint16_t ring;
    };
    for (const auto r : {Refusal{7, 115200, 10, 256}, Refusal{kPort, 0, 0, 256}, Refusal{kPort, 115200, 10, 0}}) {
        TKbrnComms c;
        c.pCommPort = static_cast<TComport>(r.port - 1);
        c.pBaudRate = r.baud;
        c.pInterCharTime = r.interChar;
        c.pRxBuffSize = r.ring;
        EXPECT_FALSE(c.OpenComm()) << r.port << "/" << r.baud << "/" << r.ring;
        EXPECT_FALSE(c.IsOpen());
    }
    EXPECT_FALSE(other.CheckPort(7));
}

TEST_F(Comms, NameThatIsNoSerialDeviceRaises)
{
    const auto file = std::filesystem::temp_directory_path() / ("not-a-port-" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    testsupport::ScopedComPorts toFile{{{5, file.string()}}};
    comms.pCommPort = TComport::COM5;
    for (const auto& attempt : {std::function<void()>([this] { comms.OpenComm(); }),
                                std::function<void()>([this] { comms.CheckPort(5); })}) {
        try {
            attempt();
            ADD_FAILURE() << "no exception";
        } catch (const comms::ECommsError& e) {
            EXPECT_STREQ(e.what(), "File Handle is not a Comm Handle.");
        }
    }
    EXPECT_FALSE(comms.IsOpen());
    std::filesystem::remove(file);
}

TEST_F(Comms, PortNamesAndReadInterval)
{
    const std::pair<long long, const char*> names[] = {
        {1, "COM1"}, {9, "COM9"}, {10, "\\\\.\\COM10"}, {256, "\\\\.\\COM256"}};
    for (const auto& [n, name] : names) EXPECT_EQ(comms::CommPortName(n), name);

    // The name OpenComm opens is built exactly, and opens that number's
    // device (only that number leads to the unit).
    for (const auto& [port, n, name] : {std::tuple{TComport::COM9, 9U, "COM9"}, std::tuple{TComport::COM10, 10U, "\\\\.\\COM10"}}) {
        testsupport::ScopedComPorts map{{{n, unit.PortPath()}}};
        comms.pCommPort = port;
        EXPECT_EQ(comms.Port_To_Open(), name);
        Open();
        comms.CloseComm();
    }

    comms.pCommPort = static_cast<TComport>(kPort - 1);
    struct Case {
        std::uint32_t baud, interChar, intervalMs;
    };
    const Case cases[] = {{115200, 0, 1}, {921600, 0, 1}, {38400, 0, 1}, {19200, 0, 2},
                          {9600, 0, 4},   {1200, 0, 25},  {1200, 10, 10}, {921600, 10, 10}};
    for (const auto c : cases) {
        comms.pBaudRate = c.baud;
        comms.pInterCharTime = c.interChar;
        Open();
        EXPECT_EQ(comms.ReadInterval(), c.intervalMs) << c.baud << "/" << c.interChar;
        comms.CloseComm();
    }
}

TEST_F(Comms, BurstsArriveAsBlocks)
{
    struct Case {
        const char* name;
        std::uint32_t intervalMs;
        std::vector<std::size_t> writes;  // each after the previous one's block arrived
        std::vector<std::size_t> firstBlocks;
        std::size_t total;
    };
    // The long burst uses a long interval, so a loaded machine does not split it early.
    const Case cases[] = {
        {"no gap", 10, {9}, {9}, 9},
        {"gap longer than the interval", 10, {4, 5}, {4, 5}, 9},
        {"more than one read", 300, {20000}, {16384}, 20000},
    };
    RecordBlocks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        blocks.clear();
        comms.pInterCharTime = c.intervalMs;
        Open();
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            // The previous block has arrived, so its burst has ended: a pause
            // longer than the interval lies between the writes.
            if (i > 0) {
                ASSERT_TRUE(testsupport::PumpUntil([this, i] { return blocks.size() == i; }));
            }
            unit.Write(Bytes(c.writes[i], 0x5A));
        }
        std::size_t got = 0;
        ASSERT_TRUE(testsupport::PumpUntil([&] {
            got = 0;
            for (const auto n : blocks) got += n;
            return got >= c.total;
        }, 5000));
        EXPECT_EQ(got, c.total);
        ASSERT_GE(blocks.size(), c.firstBlocks.size());
        EXPECT_EQ(std::vector<std::size_t>(blocks.begin(), blocks.begin() + static_cast<long>(c.firstBlocks.size())),
                  c.firstBlocks);
        comms.CloseComm();
    }
}

TEST_F(Comms, CloseWithAReadPendingEndsTheThreadPromptly)
{
    Open();
    unit.Write({0x01, 0x02});  // the thread is inside a burst or waiting for the next
    QElapsedTimer clock;
    clock.start();
    comms.CloseComm();
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_FALSE(comms.IsOpen());
}

TEST_F(Comms, UnpluggedAdapterEndsReceptionSilently)
{
    Open();
    Send(1);
    unit.HangUp();
    // The receive thread ends on the failed read; the request times out and
    // the port still closes cleanly.
    EXPECT_EQ(comms.WaitForResult(), comms::kRxTimeout);
    EXPECT_FALSE(comms.SendCommData(kWriteRequest.data(), 8, 1));
    comms.CloseComm();
    EXPECT_FALSE(comms.IsOpen());
}

// Bytes are in hand from the moment they are on the line until the main
// thread has taken their block, wherever they are meanwhile; the tests'
// quiet-line ticks rely on it.
TEST_F(Comms, BytesAreInHandUntilTheirBlockIsTaken)
{
    Open();
    Send(comms::kNoTimeout);
    EXPECT_FALSE(comms.Bytes_In_Hand());
    unit.Write(kWriteReply);
    // The kernel hands a pseudo-terminal's bytes to the port's side a moment
    // after the write, as a wire would.
    for (int i = 0; i < 400 && !comms.Bytes_In_Hand(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Nothing handles events here: the bytes wait in the port, in the
    // receive thread, or in a posted block, and are in hand throughout.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(comms.Bytes_In_Hand()) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(comms.WaitForResult(), 1);
    EXPECT_FALSE(comms.Bytes_In_Hand());
}

TEST_F(Comms, CloseDuringAWaitEndsItWithNoPort)
{
    Open();
    Send(comms::kNoTimeout);
    // What the main window's close does: close the port and ask to quit.
    QTimer::singleShot(50, [this] { comms.CloseComm(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(comms.WaitForResult(), comms::kRxNoResult);
    EXPECT_LT(clock.elapsed(), 2000);
    // A wait started afterwards does not block.
    EXPECT_EQ(comms.WaitForResult(), comms::kRxNoResult);

    // Should the component even be destroyed while it waits, the wait ends
    // with no result instead of touching freed memory.
    auto* doomed = new TKbrnComms;
    doomed->pCommPort = comms.pCommPort;
    doomed->pInterCharTime = 10;
    ASSERT_TRUE(doomed->OpenComm());
    ASSERT_TRUE(doomed->SendCommData(kWriteRequest.data(), 8, comms::kNoTimeout));
    QTimer::singleShot(50, [doomed] { delete doomed; });
    EXPECT_EQ(doomed->WaitForResult(), comms::kRxNoResult);
}

TEST_F(Comms, BlockFromBeforeAReopenNeverCompletesTheNextRequest)
{
    Open();
    Send(5);
    unit.Read(kWriteRequest.size());
    // The unit answers, but the handler closes and reopens the port (the
    // bootloader hand-over) before any event is processed.
    unit.Write(kWriteReply);
    ASSERT_TRUE(unit.WaitUntilTaken());
    ::poll(nullptr, 0, 60);  // the burst's interval passes and its block is posted
    comms.CloseComm();
    Open();
    // And a block that arrives tagged with the earlier open, whatever the timing.
    // (Opens count from 1; the component's receiver is one of its children.)
    for (auto* receiver : comms.findChildren<QObject*>())
        QCoreApplication::postEvent(receiver, new comms::TRxBlockEvent(1, QByteArray(
            reinterpret_cast<const char*>(kWriteReply.data()), static_cast<qsizetype>(kWriteReply.size()))));
    Send(1);
    EXPECT_EQ(comms.WaitForResult(), comms::kRxTimeout);
    EXPECT_FALSE(comms.CheckReply(1));
    std::uint8_t ch = 0;
    EXPECT_FALSE(comms.GetNextChar(&ch));
}

// A handler run during a wait may close the port and open it again (the
// bootloader hand-over does both): the request that was waited for is gone
// with the first open, and its wait must end, not sleep until the window
// closes.
TEST_F(Comms, CloseAndReopenDuringAWaitEndsIt)
{
    Open();
    Send(comms::kNoTimeout);
    QTimer::singleShot(50, [this] {
        comms.CloseComm();
        Open();
    });
    bool rescued = false;  // only a wait that never ended needs this
    // Bound to the component: gone with this test when it was not needed.
    QTimer::singleShot(3000, &comms, [this, &rescued] {
        rescued = true;
        comms.CloseComm();
    });
    EXPECT_EQ(comms.WaitForResult(), comms::kRxNoResult);
    EXPECT_FALSE(rescued);
    EXPECT_TRUE(comms.IsOpen());
}

// The reply to a request that timed out comes late and straddles the next
// send: its head is read before the send, its tail in the same burst after
// it. The head never counts toward the new request; the tail does, as any
// byte read after a send does (here it is noise before the real answer).
TEST_F(Comms, LateReplyStraddlingTheNextSendNeverCompletesIt)
{
    comms.pInterCharTime = 1000;  // one burst while the next request goes out
    Open();
    Send(0);
    unit.Read(kWriteRequest.size());
    ASSERT_EQ(comms.WaitForResult(), comms::kRxTimeout);

    const Bytes head(kWriteReply.begin(), kWriteReply.begin() + 4);
    const Bytes tail(kWriteReply.begin() + 4, kWriteReply.end());
    unit.Write(head);
    // Through the pseudo-terminal and read by the receive thread; the burst
    // stays open for the read interval.
    ASSERT_TRUE(unit.WaitUntilTaken());
    ::poll(nullptr, 0, 200);
    // Its time-out and the waits below leave seconds beyond the two read
    // intervals the block and the answer take, for a loaded machine.
    Send(100);
    EXPECT_EQ(unit.Read(kWriteRequest.size()), kWriteRequest);
    unit.Write(tail);  // same burst: well inside the read interval
    RecordBlocks();
    ASSERT_TRUE(testsupport::PumpUntil([this] { return !blocks.empty(); }, 10000));
    EXPECT_EQ(blocks, (std::vector<std::size_t>{8}));  // one block, head and tail
    EXPECT_EQ(comms.RxResult, comms::kRxNoResult);     // the stale echo completed nothing
    std::uint8_t ch = 0;
    ASSERT_TRUE(comms.GetNextChar(&ch));
    EXPECT_EQ(ch, tail.front());  // the ring holds what came after the send

    // The unit's real answer to the second request is an exception.
    unit.Write(kWriteException);
    EXPECT_EQ(comms.WaitForResult(), 2);
}

TEST_F(Comms, StreamingCallbacksAndSingleBytes)
{
    Open();
    std::vector<std::int32_t> messages;
    comms.OnReceiveMsg = [&messages](std::int32_t k) { messages.push_back(k); };
    RecordBlocks();
    comms.AttachCond(&set);
    comms.ClearFlags();
    ASSERT_TRUE(comms.PutChar(0x55));  // no time-out; conditions reset
    EXPECT_EQ(unit.Read(1), Bytes{0x55});
    // Two replies in one block: each completion is reported and the ring
    // starts over for the next.
    Bytes two = kWriteReply;
    two.insert(two.end(), kWriteException.begin(), kWriteException.end());
    unit.Write(two);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(blocks, std::vector<std::size_t>{two.size()});
    EXPECT_EQ(comms.RxResult, comms::kRxNoResult);  // streaming use records no result
    comms.DetachCond();
}

TEST_F(Comms, WaitWithoutEventsRunsOutOrReportsTheResult)
{
    Open();
    Send(0);
    EXPECT_EQ(comms.WaitForResult_T(), comms::kRxTimeout);
    Send(5);
    unit.Write(kWriteReply);
    ASSERT_EQ(comms.WaitForResult(), 1);
    EXPECT_EQ(comms.WaitForResult_T(), 1);
}

TEST_F(Comms, NoiseNeverOverrunsTheRingOrTheCopy)
{
    // Line noise of any length into a small ring, with the reply copied out
    // in every way a caller might ask: nothing is read or written outside the
    // ring or the caller's buffer (the sanitizers watch), and no copy claims
    // more bytes than the ring kept.
    comms.pRxBuffSize = 64;
    Open();
    RecordBlocks();
    std::mt19937 random(20260117);
    for (int round = 0; round < 12; ++round) {
        blocks.clear();
        Send(comms::kNoTimeout);
        Bytes noise(std::uniform_int_distribution<std::size_t>(1, 300)(random));
        for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 4 == 0 ? kSlave : random());
        unit.Write(noise);
        std::size_t got = 0;
        ASSERT_TRUE(testsupport::PumpUntil([&] {
            got = 0;
            for (const auto n : blocks) got += n;
            return got == noise.size();
        }));
        for (const std::uint16_t condnum : {0, 1, 2, 3}) {
            for (const std::int32_t part : {-1, 0, 5, 70000}) {
                for (const std::uint16_t bufsize : {0, 7, 200}) {
                    std::vector<std::uint8_t> buf(bufsize + 1U, 0xEE);
                    const auto n = comms.GetReply(condnum, buf.data(), bufsize, part, part, part);
                    ASSERT_LE(n, bufsize);
                    ASSERT_LE(n, 3U * 63U);  // each of the three parts at most what the ring kept
                    ASSERT_EQ(buf[n], 0);
                }
            }
        }
        EXPECT_GE(comms.RxResult, comms::kRxNoResult);
    }
}

// An FTDI adapter's latency timer, lowered on open, goes back to the value
// found once the port is let go for good, and stays lowered across the
// bootloader hand-over's close and reopen under the claim's hold. The fake
// tree's file is written in place: "1\n" over "16\n" reads "1\n\n".
TEST_F(Comms, LatencyTimerIsGivenBackWhenThePortIsLetGo)
{
    sim::Adapter_Tree tree;
    tree.Add_Adapter(0, "FTDI", unit.PortPath());
    comms.pCommPort = TComport::COM1;  // the tree's ttyUSB0
    const std::string kLowered = "1\n\n";
    const std::string kFound = "16\n";
    struct Case {
        const char* name;
        const char* steps;  // O open, C close, H hold the claim, R give up the hold
        std::vector<std::string> after;  // the file after each step
        bool keep = false;               // pKeepLatencyTimer
    };
    const Case cases[] = {
        {"open and close", "OC", {kLowered, kFound}},
        {"the hand-over, then the final close", "HOCORC", {kFound, kLowered, kLowered, kLowered, kLowered, kFound}},
        {"the hand-over's reopen fails: the hold given up on a closed port", "HOCR",
         {kFound, kLowered, kLowered, kFound}},
        {"kept as it is", "OC", {kFound, kFound}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(tree.Latency_Timer_File(0)) << kFound;
        comms.pKeepLatencyTimer = c.keep;
        for (std::size_t i = 0; c.steps[i] != 0; ++i) {
            switch (c.steps[i]) {
            case 'O': ASSERT_TRUE(comms.OpenComm()); break;
            case 'C': comms.CloseComm(); break;
            case 'H': comms.Hold_Claim(true); break;
            case 'R': comms.Hold_Claim(false); break;
            }
            std::ifstream in(tree.Latency_Timer_File(0));
            const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            EXPECT_EQ(content, c.after[i]) << "after step " << i + 1 << " (" << c.steps[i] << ")";
        }
    }
}

// The faster turnaround against the virtual unit with its wire emulated, so
// that it judges the silence before every request it takes: a request must
// leave 1.75 ms after the last byte the unit sent, whether or not the main
// thread had handled that byte, and bytes that came before a request never
// count toward it. The requests are the same status-like read again and
// again, where nothing in a reply tells whose it is.
class FastGap : public ::testing::Test {
protected:
    static constexpr int kReads = 6;

    void Start(std::vector<sim::Fault> faults)
    {
        sim::UnitOptions o;
        o.emulateWire = true;  // also turns the unit's frame-gap check on
        o.recordRequests = true;
        o.faults = std::move(faults);
        unit = std::make_unique<sim::VirtualUnit>(o);
        unit->start();
        ports = std::make_unique<testsupport::ScopedComPorts>(std::map<unsigned, std::string>{{kPort, unit->slavePath()}});
        comms.pCommPort = static_cast<TComport>(kPort - 1);
        comms.pBaudRate = 115200;
        comms.pInterCharTime = 10;
        comms.pRxBuffSize = 256;
        comms.pFastTurnaround = true;
        ASSERT_TRUE(comms.OpenComm());
        comms.OnReceiveData = [this](const std::uint8_t*, std::uint16_t n) { received += n; };
        const std::uint8_t start[] = {kSlave};
        const std::uint8_t read[] = {0x03};
        set.PrepRxBuffNew();
        set.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, read, comms::kAnyOf, 0, 1, 7);  // 17 03 04 + 4 + CRC
        comms.AttachCond(&set);
    }

    // Reads the identification registers `kReads` times, one request right
    // after the other; a request the unit holds back times out.
    std::vector<int> ReadAll(const std::vector<int>& heldBack)
    {
        std::vector<int> results;
        for (int i = 1; i <= kReads; ++i) {
            const bool held = std::find(heldBack.begin(), heldBack.end(), i) != heldBack.end();
            comms.ClearFlags();
            EXPECT_TRUE(comms.SendCommData(kRead.data(), static_cast<std::uint16_t>(kRead.size()), held ? 2 : 50));
            results.push_back(comms.WaitForResult());
        }
        return results;
    }

    // Every request taken and answered; the unit's report.
    sim::UnitReport Finish()
    {
        EXPECT_TRUE(testsupport::PumpUntil([this] { return unit->report().taken.size() == kReads; }, 20000));
        comms.CloseComm();
        unit->stop();
        return unit->report();
    }

    static std::size_t ReplyBytes(const sim::UnitReport& r)
    {
        std::size_t n = 0;
        for (const auto& t : r.taken) n += t.replyBytes;
        return n;
    }

    const Bytes kRead{kSlave, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD};
    std::unique_ptr<sim::VirtualUnit> unit;
    std::unique_ptr<testsupport::ScopedComPorts> ports;
    TRxCondition set;
    TKbrnComms comms;
    std::size_t received = 0;
};

// Noise follows four of the replies, a quarter of a millisecond after each
// has left: the next request waits for the silence after the noise, not
// after the frame that completed the request before.
TEST_F(FastGap, TrailingBytesAfterTheCompletingFrameDelayTheNextRequest)
{
    Start({{sim::FaultType::Trailing, sim::RequestKind::Identify, 1},
           {sim::FaultType::Trailing, sim::RequestKind::Identify, 2},
           {sim::FaultType::Trailing, sim::RequestKind::Identify, 3},
           {sim::FaultType::Trailing, sim::RequestKind::Identify, 4}});
    EXPECT_EQ(ReadAll({}), std::vector<int>(kReads, 1));
    const sim::UnitReport r = Finish();
    EXPECT_TRUE(r.violations.empty()) << r.violations.front();
    EXPECT_EQ(r.badFrames, 0u);
}

// The second read's reply is held back until the third read has arrived and
// leaves just ahead of that one's: the third read completes on the held
// reply (identical, and the updater cannot tell), and the third's own reply
// arrives while the fourth waits out the gap. It must neither cut the gap
// short nor pass for the fourth's reply: else every later read is paired
// with the reply of the one before, and the last reply arrives after the
// last read has been answered.
TEST_F(FastGap, ALateReplyDuringTheGapShiftsNoLaterPairing)
{
    Start({{sim::FaultType::Late, sim::RequestKind::Identify, 2}});
    std::vector<int> expected(kReads, 1);
    expected[1] = comms::kRxTimeout;
    EXPECT_EQ(ReadAll({2}), expected);
    const std::size_t receivedByTheLastResult = received;
    const sim::UnitReport r = Finish();
    EXPECT_TRUE(r.violations.empty()) << r.violations.front();
    EXPECT_EQ(receivedByTheLastResult, ReplyBytes(r));
}

TEST(CommsHelpers, ChecksumSearchAndMove)
{
    const std::uint8_t good[] = {1, 2, 3, 0};
    const std::uint8_t bad[] = {1, 2, 3, 1};
    EXPECT_EQ(TKbrnComms::BCC_Check(good, 0, 2), 1);
    EXPECT_EQ(TKbrnComms::BCC_Check(bad, 0, 2), 0);
    const std::uint8_t zeroAfter[] = {7, 0};
    EXPECT_EQ(TKbrnComms::BCC_Check(zeroAfter, 1, 0), 1);  // en < st: compares buf[en + 1] with 0

    const std::uint8_t xab[] = {'x', 'A', 'B'};
    EXPECT_EQ(TKbrnComms::Find_Char(xab, 'A', 'B', 3), 3);
    EXPECT_EQ(TKbrnComms::Find_Char(xab, 'A', '*', 3), 3);
    EXPECT_EQ(TKbrnComms::Find_Char(xab, 'Q', 'B', 3), 0);

    std::uint8_t dest[5] = {9, 9, 9, 9, 9};
    TKbrnComms::Byte_Move(good, dest, 3, true);
    EXPECT_EQ(Bytes(dest, dest + 5), (Bytes{1, 2, 3, 0, 9}));
    TKbrnComms::Byte_Move(good, dest, 0, true);
    EXPECT_EQ(dest[0], 0);
    TKbrnComms::Byte_Move(good, dest + 1, -4, false);
    EXPECT_EQ(dest[1], 2);
}

}  // namespace
