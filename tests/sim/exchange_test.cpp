// The unit answers the documented exchanges byte for byte, a foreign Modbus
// client reads it, and what a correct updater never sends is refused and
// recorded.

#include "tests/sim/unit_fixture.h"

#include <modbus.h>

#include <thread>

namespace {

using namespace simtest;

using SimExchange = UnitFixture;

TEST_F(SimExchange, AnswersTheDocumentedExchanges)
{
    sim::UnitOptions o;
    o.cpu1.model = 6100;
    o.cpu1.startInBootMode = true;
    o.answerReset = true;
    Start(o);

    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    const Bytes erased(8, 0x00);
    const Case cases[] = {
        {"bootloader model", {0x10, 0x02, 0x00, 0x02, 0xFE, 0x10, 0x03},
         {0x10, 0x02, 0x00, 0x02, 0x17, 0xD4, 0x13, 0x10, 0x03}},
        {"bootloader version", {0x10, 0x02, 0x08, 0x04, 0xF4, 0x10, 0x03},
         {0x10, 0x02, 0x08, 0x04, 0x17, 0xD4, 0x00, 0x69, 0xA0, 0x10, 0x03}},
        {"erase 0x0800", {0x10, 0x02, 0x03, 0x08, 0x00, 0x08, 0x00, 0xED, 0x10, 0x03},
         {0x10, 0x02, 0x03, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0xF5, 0x10, 0x03}},
        {"erase 0x1000", {0x10, 0x02, 0x03, 0x08, 0x00, 0x10, 0x10, 0x00, 0xE5, 0x10, 0x03},
         {0x10, 0x02, 0x03, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0xF5, 0x10, 0x03}},
        {"boot mode off", {0x10, 0x02, 0x05, 0x01, 0xFF, 0x03, 0x00, 0x00, 0xF8, 0x10, 0x03},
         {0x10, 0x02, 0x05, 0x01, 0x00, 0xFA, 0x10, 0x03}},
        {"reset", {0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03}, {0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03}},
    };
    for (const auto& c : cases) {
        peer_->Send(c.request);
        EXPECT_EQ(peer_->Receive(c.reply.size()), c.reply) << c.what;
    }
    // The boot-mode write at 0x0003FF lies below the program range on purpose;
    // the reset over two erased blocks and nothing written is what a correct
    // updater never sends.
    const auto report = Finish();
    ASSERT_EQ(report.violations.size(), 1u);
    EXPECT_NE(report.violations[0].find("not whole"), std::string::npos) << report.violations[0];
    EXPECT_EQ(report.RequestCount(sim::RequestKind::BootErase), 2u);
    EXPECT_EQ(report.RequestCount(sim::RequestKind::BootModeOff), 1u);
    // The flash does not hold the image, so the reset leaves CPU-1 in its bootloader.
    EXPECT_EQ(report.processors[0].mode, "bootloader");
}

TEST_F(SimExchange, WritesABlockOfEscapeBytes)
{
    sim::UnitOptions o;
    o.cpu1.startInBootMode = true;
    Start(o);
    peer_->Send(Boot({3, 8, 0x00, 0x08, 0x00}));
    ASSERT_EQ(peer_->ReceiveBootFrame().size(), 15u);

    Bytes payload{2, 2, 0x00, 0x08, 0x00};
    payload.resize(payload.size() + 128, 0x10);
    const Bytes frame = Boot(payload);
    ASSERT_EQ(frame.size(), 266u);
    peer_->Send(frame);
    EXPECT_EQ(peer_->ReceiveBootFrame(), (Bytes{0x10, 0x02, 0x02, 0x02, 0x00, 0x08, 0xF4, 0x10, 0x03}));
    EXPECT_TRUE(Finish().violations.empty());
}

TEST_F(SimExchange, AnswersTheIdentificationReadOfTheApplication)
{
    Start();
    peer_->Send({0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD});
    EXPECT_EQ(peer_->Receive(9), (Bytes{0x17, 0x03, 0x04, 0x17, 0xD5, 0x00, 0xD7, 0xD9, 0xE0}));
    peer_->Send({0x17, 0x67, 0x00, 0x0C, 0x0C, 0x73, 0xB2, 0x12});
    EXPECT_EQ(peer_->Receive(8), (Bytes{0x17, 0x67, 0x00, 0x0C, 0x0C, 0x73, 0xB2, 0x12}));
    const auto report = Finish();
    EXPECT_TRUE(report.upgradeMode);
    EXPECT_EQ(report.floor.upgradeModeWaitMs, 150.0);
}

TEST_F(SimExchange, LibmodbusReadsTheIdentificationRegisters)
{
    sim::UnitOptions o;
    o.cpu2.model = 6087;
    o.cpu2.version = 224;
    o.hmi.model = 6030;
    o.hmi.version = 112;
    Start(o);
    peer_.reset();

    modbus_t* ctx = modbus_new_rtu(unit_->slavePath().c_str(), 115200, 'N', 8, 1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(modbus_set_slave(ctx, 23), 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
    std::uint16_t cpu1[2] = {};
    std::uint16_t others[4] = {};
    const int got1 = modbus_read_registers(ctx, 0, 2, cpu1);
    const int got2 = modbus_read_registers(ctx, 8, 4, others);
    std::uint16_t unknown[1] = {};
    const int got3 = modbus_read_registers(ctx, 5, 1, unknown);
    const int error3 = errno;
    modbus_close(ctx);
    modbus_free(ctx);

    EXPECT_EQ(got1, 2);
    EXPECT_EQ(cpu1[0], 6101);
    EXPECT_EQ(cpu1[1], 215);
    EXPECT_EQ(got2, 4);
    EXPECT_EQ(others[0], 6030);
    EXPECT_EQ(others[1], 112);
    EXPECT_EQ(others[2], 6087);
    EXPECT_EQ(others[3], 224);
    EXPECT_EQ(got3, -1);
    EXPECT_EQ(error3, EMBXILADD);  // libmodbus understood our exception reply
}

// Requests a correct updater never sends: the exception code or silence the
// unit answers with, and the violation it records.
TEST_F(SimExchange, RefusesAndRecordsWrongRequests)
{
    struct Case {
        const char* what;
        bool inBootloader;
        std::vector<Bytes> before;  // accepted requests that set the scene
        Bytes request;
        int exception;              // 0: no reply at all
        const char* violation;
    };
    const auto erase800 = Boot({3, 8, 0x00, 0x08, 0x00});
    Bytes write900{2, 2, 0x00, 0x09, 0x00};
    write900.resize(131 + 2, 0xAB);
    Bytes write400{2, 2, 0x00, 0x04, 0x00};
    write400.resize(131 + 2, 0xAB);
    const Case cases[] = {
        {"unknown register", false, {}, ReadRegs(5, 1), 2, "unknown register 5"},
        {"identification and beyond", false, {}, ReadRegs(10, 3), 2, "unknown register 12"},
        {"control at another register", false, {}, WriteSingle(103, 13, 3187), 2, "register 13"},
        {"unknown control value", false, {}, Control(1234), 3, "control register value 1234"},
        {"standard write", false, {}, WriteSingle(6, 12, 3187), 1, "function 6"},
        {"mailbox of the other form", false, {}, WriteMulti(104, 32, CommandBlock(16, 5316, {6087})), 2,
         "function 104 at register 32"},
        {"wrong marker", false, {},
         WriteMulti(104, 26, [] { auto v = CommandBlock(10, 5316, {6087}); v.back() = 93; return v; }()), 3,
         "marker 93"},
        {"unknown command", false, {}, WriteMulti(104, 16, CommandBlock(10, 1111, {6030})), 3, "command 1111"},
        {"filler not zero", false, {}, WriteMulti(104, 16, CommandBlock(10, 5316, {6030, 7})), 3,
         "unused register"},
        {"data before boot mode", false, {}, WriteMulti(104, 16, DataBlock(10, 0, Bytes(12).data())), 4,
         "before boot mode"},
        {"erase before boot mode", false, {}, WriteMulti(104, 26, CommandBlock(10, 2934, {0, 6087})), 4,
         "before boot mode"},
        {"another slave", false, {}, ReadRegs(0, 2, 24), 0, "slave 24"},
        {"write to a block not erased", true, {}, Boot(write900), 0, "not erased"},
        {"write below the program range", true, {erase800}, Boot(write400), 0, "outside the program range"},
        {"erase off its boundary", true, {}, Boot({3, 8, 0x80, 0x08, 0x00}), 0, "outside the program range"},
        {"erase with the sent count", true, {}, Boot({3, 3, 0x00, 0x08, 0x00}), 0, "count 3"},
        {"unknown bootloader command", true, {}, Boot({9, 0}), 0, "command 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UnitOptions o;
        o.cpu1.startInBootMode = c.inBootloader;
        Start(o);
        for (const auto& b : c.before) {
            peer_->Send(b);
            ASSERT_FALSE(peer_->ReceiveBootFrame().empty());
        }
        peer_->Send(c.request);
        if (c.exception == 0) {
            EXPECT_TRUE(peer_->Silent());
        } else {
            const Bytes reply = peer_->Receive(5);
            ASSERT_EQ(reply.size(), 5u);
            EXPECT_EQ(reply[1], c.request[1] | 0x80);
            EXPECT_EQ(reply[2], c.exception);
            EXPECT_TRUE(sim::CrcMatches(reply));
        }
        const auto report = Finish();
        ASSERT_EQ(report.violations.size(), 1u);
        EXPECT_NE(report.violations[0].find(c.violation), std::string::npos) << report.violations[0];
    }
}

TEST_F(SimExchange, IgnoresTheOtherProtocolWithoutViolation)
{
    // Looking for a unit, the updater asks the application first and the
    // bootloader second; each side lets the other's request time out.
    for (const bool inBootloader : {false, true}) {
        sim::UnitOptions o;
        o.cpu1.startInBootMode = inBootloader;
        Start(o);
        peer_->Send(inBootloader ? ReadRegs(0, 2) : Boot({8, 4}));
        EXPECT_TRUE(peer_->Silent());
        const auto report = Finish();
        EXPECT_TRUE(report.violations.empty());
        EXPECT_EQ(report.unanswered, 1u);
        EXPECT_EQ(report.floor.timeoutMs, inBootloader ? 1600.0 : 1100.0);
    }
}

TEST_F(SimExchange, SurvivesNoiseAndAnswersWhatFollows)
{
    Start();
    peer_->Send({0x00, 0xFF, 0x55, 0x10, 0x02, 0x10, 0x07, 0x99});
    std::this_thread::sleep_for(100ms);  // longer than the frame gap
    peer_->Send(ReadRegs(0, 2));
    EXPECT_EQ(peer_->Receive(9).size(), 9u);
    const auto report = Finish();
    EXPECT_GE(report.badFrames, 1u);
    EXPECT_EQ(report.noiseBytes, 8u);
    EXPECT_EQ(report.RequestCount(sim::RequestKind::Identify), 1u);
}

TEST_F(SimExchange, ThePortMayBeClosedAndReopened)
{
    Start();
    peer_->Send(Control(5316));
    EXPECT_EQ(peer_->Receive(8), Control(5316));
    peer_.reset();  // the updater closes and reopens around the boot-enable write
    peer_ = std::make_unique<PtyPeer>(unit_->slavePath());
    peer_->Send(Boot({0, 2}));
    EXPECT_EQ(peer_->ReceiveBootFrame(), Boot({0, 2, 0x17, 0xD5}));
    EXPECT_EQ(Finish().processors[0].mode, "bootloader");
}

TEST_F(SimExchange, EmulatedWireTimeHoldsTheReplyBack)
{
    // At 1200 baud the request and its reply take 17 bytes x 10 bits: 142 ms,
    // and the unit adds 100 ms of its own. Nothing can come sooner.
    sim::UnitOptions o;
    o.baud = 1200;
    o.emulateWire = true;
    o.processingDelay = 100ms;
    Start(o);
    peer_->Send(ReadRegs(0, 2));
    EXPECT_TRUE(peer_->Silent(200ms));
    EXPECT_EQ(peer_->Receive(9).size(), 9u);
    const auto f = Finish().floor;
    EXPECT_NEAR(f.requestWireMs + f.replyWireMs, 17 * 10 * 1000.0 / 1200, 1e-9);
    EXPECT_EQ(f.processingMs, 100.0);
    EXPECT_EQ(f.readIntervalMs, 10.0);
}

// A benchmark replays a run from this record, so it must say what went to
// the unit, how long the line was quiet before each request and how much came
// back, also for a request left unanswered.
TEST_F(SimExchange, RecordsEachRequestWithThePauseBeforeItAndItsReplyLength)
{
    sim::UnitOptions o;
    o.recordRequests = true;
    o.faults = {{sim::FaultType::Drop, sim::RequestKind::Identify, 2}};
    Start(o);
    const Bytes read = {0x17, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC6, 0xFD};
    peer_->Send(read);
    ASSERT_EQ(peer_->Receive(9).size(), 9u);
    std::this_thread::sleep_for(30ms);
    peer_->Send(read);  // dropped
    // Counted from the moment the unit has taken it, however late its
    // thread was: the pause it records can only be longer.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (unit_->report().unanswered == 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(unit_->report().unanswered, 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(peer_->Silent(1ms));
    peer_->Send(read);
    ASSERT_EQ(peer_->Receive(9).size(), 9u);
    const auto taken = Finish().taken;

    ASSERT_EQ(taken.size(), 3u);
    for (const auto& t : taken) EXPECT_EQ(t.wire, read);
    EXPECT_EQ(taken[0].pauseMs, 0.0);
    EXPECT_EQ(taken[0].replyBytes, 9u);
    EXPECT_GE(taken[1].pauseMs, 30.0);  // since the first reply's end
    EXPECT_EQ(taken[1].replyBytes, 0u);
    // Since the unanswered request's start: at least the 50 ms the peer let
    // pass after the unit had taken it (since the first reply's end it would
    // be 30 ms more; since nothing, 0).
    EXPECT_GE(taken[2].pauseMs, 50.0);
    EXPECT_EQ(taken[2].replyBytes, 9u);

    const std::vector<sim::Taken_Request> text{{0.0, read, 9}, {31.25, {0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03}, 0}};
    EXPECT_EQ(sim::Taken_Text(text), "0.000 170300000002C6FD 9\n31.250 10020000001003 0\n");
}

TEST_F(SimExchange, StopEndsTheThreadPromptly)
{
    Start();
    peer_->Send(Bytes{0x17, 0x03});  // an incomplete request keeps a gap timer running
    const auto t0 = std::chrono::steady_clock::now();
    unit_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    unit_->stop();  // twice is harmless
    sim::VirtualUnit never{sim::UnitOptions{}};
    never.stop();
}

}  // namespace
