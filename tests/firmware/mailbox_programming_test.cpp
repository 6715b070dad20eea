// The mailbox operations against the virtual unit, over a pseudo-terminal
// and the real serial component: the unit checks every block it is sent and
// ends with its flash compared with the package image.

#include "comms/kbrn_comms.h"
#include "firmware/mailbox_programming.h"
#include "sim/virtual_unit.h"
#include "tests/comms/pty_fixture.h"
#include "tests/firmware/mailbox_sequence.h"
#include "tests/support/recording_progress.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using sim::FaultType;
using sim::RequestKind;

constexpr unsigned kPort = 5;
constexpr std::uint32_t kStart = 0x1000;

// The message-pumping delay, as the window's: sleeps in the event loop.
void Event_Loop_Delay(std::int32_t ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

std::vector<std::uint8_t> Image_Of_Seed(unsigned seed)
{
    std::vector<std::uint8_t> image(firmware::kImage_Size);
    std::uint32_t x = seed * 2654435761u + 7;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

// Exception replies to the requests of `kind` numbered `ns` (from 1).
std::vector<sim::Fault> Refused(RequestKind kind, std::initializer_list<unsigned> ns)
{
    std::vector<sim::Fault> f;
    for (unsigned n : ns) f.push_back({FaultType::Exception, kind, n});
    return f;
}

struct Unit_Setup {
    int slot = 2;
    std::uint16_t cpu1_version = 230;
    std::uint32_t last = 0xFFFF;  // the slot's Max_Prog_Addr
    std::vector<sim::Fault> faults;
    bool data_corrupt = false;
};

// A virtual unit whose CPU-2 and HMI should end up holding the package
// images, the updater's serial component on its line, and the slot state the
// package load would give.
class Mailbox_Programming : public ::testing::Test {
protected:
    // May be called again for the next case of a table: the previous unit
    // and its port mapping go first.
    void Start(const Unit_Setup& u)
    {
        if (comms.IsOpen()) comms.CloseComm();
        ports.reset();
        unit.reset();
        progress.Clear();
        progress.Add_Item(QStringLiteral("Sending New Firmware......"));
        slot = u.slot;
        sim::UnitOptions o;
        o.cpu1.version = u.cpu1_version;
        o.faults = u.faults;
        state = std::make_unique<firmware::Slot_State>();
        state->FW_Version[1] = u.cpu1_version;
        state->MB_MemBlk_Slv = {0, 0, 23, 23};
        state->MB_MemBlk_Off = {0, 0, 26, 16};
        state->New_KX_Number = {0, 6100, 6087, 6030};
        for (int n : {2, 3}) {
            sim::ProcessorOptions& p = n == 2 ? o.cpu2 : o.hmi;
            firmware::TPMem_Rec& m = state->PMem_Store[static_cast<std::size_t>(n)];
            p.image = Image_Of_Seed(static_cast<unsigned>(n));
            p.progStart = kStart;
            p.progEnd = u.last;
            p.dataCorrupt = u.data_corrupt;
            std::copy(p.image.begin(), p.image.end(), m.Image.begin());
            m.Prog_Mem_Start = kStart;
            m.Max_Prog_Addr = u.last;
        }
        unit = std::make_unique<sim::VirtualUnit>(o);
        unit->start();
        ports = std::make_unique<testsupport::ScopedComPorts>(
            std::map<unsigned, std::string>{{kPort, unit->slavePath()}});
        comms.pCommPort = static_cast<comms::TComport>(kPort - 1);
        comms.pBaudRate = 115200;
        comms.pRxBuffSize = 0x4000;
        ASSERT_TRUE(comms.OpenComm());
    }

    sim::UnitReport Finish()
    {
        comms.CloseComm();
        unit->stop();
        return unit->report();
    }

    const sim::ProcessorReport& Processor(const sim::UnitReport& r) const
    {
        return r.processors[static_cast<std::size_t>(slot - 1)];
    }

public:
    // The operations on slot `slot`, as the sequencer calls them.
    int BootEnable2() { return firmware::Send_MB_BootEnable2(&comms, *state, slot); }
    int SendProgData2() { return firmware::Send_MB_SendProgData2(&comms, *state, slot, progress, hooks); }
    int Erase() { return firmware::Send_MB_Erase_Prog(&comms, *state, slot); }
    int StartProg() { return firmware::Send_MB_Start_Prog(&comms, *state, slot); }
    int Status(std::array<std::uint16_t, 2>& sw) { return firmware::Get_MB_Status_Words(&comms, *state, slot, sw); }
    void Wait(std::int32_t ms) { Event_Loop_Delay(ms); }

protected:
    // Boot mode and nothing else, for tests of the stream alone.
    void Enter_Boot_Mode()
    {
        std::array<std::uint16_t, 2> sw{};
        for (int i = 0; i < mailboxtest::kPoll_Limit && !(sw[0] & firmware::kMailbox_Status_Done); ++i) {
            ASSERT_EQ(BootEnable2(), 1);
            ASSERT_EQ(Status(sw), 1);
        }
        ASSERT_TRUE(sw[0] & firmware::kMailbox_Status_Done);
    }

    int slot = 2;
    std::unique_ptr<firmware::Slot_State> state;  // three 64 KiB images: on the heap
    testsupport::Recording_Progress progress;
    firmware::Transfer_Hooks hooks{Event_Loop_Delay, {}, {}, {}, {}};
    std::unique_ptr<sim::VirtualUnit> unit;
    std::unique_ptr<testsupport::ScopedComPorts> ports;
    comms::TKbrnComms comms;
};

// A short range keeps the fault cases quick: 12 chunks of 24 bytes.
constexpr std::uint32_t kShort_Last = kStart + 12 * 24 - 1;

struct Form_Case {
    int slot;
    std::uint16_t cpu1_version;
    std::uint32_t chunks;
};

TEST_F(Mailbox_Programming, ASecondaryEndsHoldingThePackageImageInEitherForm)
{
    // The whole shipped range 0x1000..0xFFFF: 2560 chunks of 24 bytes with
    // CPU-1 at v2.30 (CPU-2 at register 32), 5120 of 12 with v2.15.
    const Form_Case cases[] = {{2, 230, 2560}, {3, 215, 5120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << ", CPU-1 v" << c.cpu1_version);
        Start({c.slot, c.cpu1_version, 0xFFFF, {}, false});
        EXPECT_EQ(mailboxtest::Program_Secondary(*this), "");
        const auto report = Finish();
        EXPECT_TRUE(report.violations.empty()) << report.violations.front();
        EXPECT_TRUE(report.observations.empty()) << report.observations.front();
        EXPECT_EQ(Processor(report).flashMatchesImage, true);
        EXPECT_EQ(report.RequestCount(RequestKind::MailboxData), c.chunks);
        const auto& bar = progress.bars.back().values;
        ASSERT_EQ(bar.size(), c.chunks);
        EXPECT_EQ(bar[c.chunks / 2 - 1], 50.0);
        EXPECT_EQ(bar.back(), 100.0);
    }
}

// One 24-byte chunk and the erase command that follows it, as they go out
// on the line to CPU-2's mailbox at register 32 (CPU-1 at v2.30). The frames
// were worked out by hand, their CRCs outside the program; the virtual unit
// cannot show a byte order that the updater and the unit's model share.
TEST(Mailbox_Wire, AChunkAndTheEraseCommandGoOutByteForByte)
{
    testsupport::PtyPair line;
    testsupport::ScopedComPorts ports{{{kPort, line.PortPath()}}};
    comms::TKbrnComms comms;
    comms.pCommPort = static_cast<comms::TComport>(kPort - 1);
    comms.pBaudRate = 115200;
    comms.pRxBuffSize = 0x4000;
    ASSERT_TRUE(comms.OpenComm());

    auto state = std::make_unique<firmware::Slot_State>();
    state->FW_Version[1] = 230;
    state->MB_MemBlk_Slv = {0, 0, 23, 23};
    state->MB_MemBlk_Off = {0, 0, 26, 16};
    state->New_KX_Number = {0, 6100, 6087, 6030};
    firmware::TPMem_Rec& m = state->PMem_Store[2];
    m.Prog_Mem_Start = kStart;
    m.Max_Prog_Addr = kStart + 23;
    for (std::uint8_t i = 0; i < 24; ++i) m.Image[kStart + i] = static_cast<std::uint8_t>(i + 1);

    // The unit's side: each 41-byte request, once whole, is kept and
    // answered with the write's echo.
    std::vector<std::uint8_t> arriving, request;
    QTimer unit_side;
    unit_side.setInterval(5);
    QObject::connect(&unit_side, &QTimer::timeout, [&] {
        const auto got = line.Read(41 - arriving.size(), 0);
        arriving.insert(arriving.end(), got.begin(), got.end());
        if (arriving.size() < 41) return;
        request = std::exchange(arriving, {});
        line.Write({0x17, 0x68, 0x00, 0x20, 0x00, 0x10, 0x62, 0xF3});
    });
    unit_side.start();

    testsupport::Recording_Progress progress;
    progress.Add_Item(QStringLiteral("Sending New Firmware......"));
    EXPECT_EQ(firmware::Send_MB_SendProgData2(&comms, *state, 2, progress, {Event_Loop_Delay, {}, {}, {}, {}}), 1);
    // Function 104, registers 32..47, 32 bytes: status 0 0, offset 0, the
    // image bytes 01..18 high byte first, the data marker 166, the CRC.
    EXPECT_EQ(request, (std::vector<std::uint8_t>{
                           0x17, 0x68, 0x00, 0x20, 0x00, 0x10, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                           0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                           0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x00, 0xA6, 0xB5, 0xDF}));

    EXPECT_EQ(firmware::Send_MB_Erase_Prog(&comms, *state, 2), 1);
    // Erase code 2934 (0B 76); the CRC-16 of bytes 01..18 is 0x2EA3 and goes
    // low byte first (A3 2E); model 6087 (17 C7); the command marker 92.
    EXPECT_EQ(request, (std::vector<std::uint8_t>{
                           0x17, 0x68, 0x00, 0x20, 0x00, 0x10, 0x20, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x76, 0xA3,
                           0x2E, 0x17, 0xC7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5C, 0x54, 0x9F}));
}

struct Stream_Case {
    const char* what;
    std::vector<sim::Fault> faults;
    int result;
    unsigned requests;  // data blocks the unit received
};

TEST_F(Mailbox_Programming, DataBlocksAreRepeatedUntilFiveFailInARow)
{
    const Stream_Case cases[] = {
        {"a dropped reply is waited out and the chunk sent again",
         {{FaultType::Drop, RequestKind::MailboxData, 3}}, 1, 13},
        {"two refusals, then the same chunk goes through", Refused(RequestKind::MailboxData, {3, 4}), 1, 14},
        {"four in a row twice: the count starts again after a success", Refused(RequestKind::MailboxData, {3, 4, 5, 6, 8, 9, 10, 11}), 1,
         20},
        {"five in a row end the stream with the last failure", Refused(RequestKind::MailboxData, {3, 4, 5, 6, 7}), 2, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start({2, 230, kShort_Last, c.faults, false});
        Enter_Boot_Mode();
        EXPECT_EQ(SendProgData2(), c.result);
        if (c.result == 1) {
            // The repeated chunks landed where they belong.
            EXPECT_EQ(Erase(), 1);
            EXPECT_EQ(mailboxtest::Follow(*this, "erase"), "");
            EXPECT_EQ(StartProg(), 1);
            EXPECT_EQ(mailboxtest::Follow(*this, "programming"), "");
            EXPECT_EQ(progress.bars.back().values.back(), 100.0);
        } else {
            // Two chunks were acknowledged before the failures.
            EXPECT_EQ(progress.bars.back().values, (std::vector<double>{8, 16}));
        }
        const auto report = Finish();
        EXPECT_TRUE(report.violations.empty()) << report.violations.front();
        EXPECT_EQ(report.RequestCount(RequestKind::MailboxData), c.requests);
        if (c.result == 1) {
            EXPECT_EQ(Processor(report).flashMatchesImage, true);
        }
    }
}

TEST_F(Mailbox_Programming, ARangeWithoutAWholeChunkSendsNothing)
{
    Start({3, 230, kStart - 1, {}, false});  // empty: Max_Prog_Addr below Prog_Mem_Start
    EXPECT_EQ(SendProgData2(), 1);
    EXPECT_TRUE(progress.bars.back().values.empty());
    EXPECT_EQ(Finish().RequestCount(RequestKind::MailboxData), 0u);
}

TEST_F(Mailbox_Programming, DataCorruptIsReportedByTheErase)
{
    Start({3, 230, kShort_Last, {}, true});
    EXPECT_EQ(mailboxtest::Program_Secondary(*this), "erase: data corrupt");
    EXPECT_EQ(Processor(Finish()).flashMatchesImage, false);
}

TEST_F(Mailbox_Programming, AnImageChangedAfterTheStreamFailsItsCRC)
{
    // The erase command's CRC is the unit's only check of the streamed
    // image; a wrong byte order or range there would fail every upgrade.
    Start({2, 215, kShort_Last, {}, false});
    Enter_Boot_Mode();
    ASSERT_EQ(SendProgData2(), 1);
    state->PMem_Store[2].Image[kStart + 5] ^= 0xFF;
    ASSERT_EQ(Erase(), 1);
    EXPECT_EQ(mailboxtest::Follow(*this, "erase"), "erase: data corrupt");
    Finish();
}

struct Attempt_Case {
    const char* what;
    std::vector<sim::Fault> faults;
    int result;
    unsigned requests;
};

TEST_F(Mailbox_Programming, CommandsAreTriedUpToFiveTimes)
{
    const Attempt_Case cases[] = {
        {"accepted at once", {}, 1, 1},
        {"accepted at the fifth attempt", Refused(RequestKind::MailboxBootEnable, {1, 2, 3, 4}), 1, 5},
        {"refused five times: no sixth", Refused(RequestKind::MailboxBootEnable, {1, 2, 3, 4, 5}), 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start({3, 230, kShort_Last, c.faults, false});
        EXPECT_EQ(BootEnable2(), c.result);
        const auto report = Finish();
        EXPECT_TRUE(report.violations.empty()) << report.violations.front();
        EXPECT_EQ(report.RequestCount(RequestKind::MailboxBootEnable), c.requests);
    }
}

TEST_F(Mailbox_Programming, StatusReadsAreTriedUpToFiveTimesAndNeverKeepOldWords)
{
    const Attempt_Case cases[] = {
        {"a reply failing its CRC is read again", {{FaultType::Corrupt, RequestKind::StatusRead, 1}}, 1, 2},
        {"refused four times, then read", Refused(RequestKind::StatusRead, {1, 2, 3, 4}), 1, 5},
        {"refused five times: no sixth", Refused(RequestKind::StatusRead, {1, 2, 3, 4, 5}), 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start({2, 230, kShort_Last, c.faults, false});
        // An earlier phase's "complete" must not survive a failed read.
        std::array<std::uint16_t, 2> sw{firmware::kMailbox_Status_Done, 0xFFFF};
        EXPECT_EQ(Status(sw), c.result);
        // Nothing is under way: the unit reports two zero words.
        EXPECT_EQ(sw, (std::array<std::uint16_t, 2>{0, 0}));
        const auto report = Finish();
        EXPECT_EQ(report.RequestCount(RequestKind::StatusRead), c.requests);
    }
}

TEST_F(Mailbox_Programming, ASlotWithoutAMailboxSendsNothing)
{
    Start({2, 230, kShort_Last, {}, false});
    for (int n : {-1, 0, 1, 4}) {
        slot = n;
        std::array<std::uint16_t, 2> sw{firmware::kMailbox_Status_Done, 1};
        EXPECT_EQ(BootEnable2(), -1) << n;
        EXPECT_EQ(Erase(), -1) << n;
        EXPECT_EQ(StartProg(), -1) << n;
        EXPECT_EQ(SendProgData2(), -1) << n;
        EXPECT_EQ(Status(sw), -1) << n;
        EXPECT_EQ(sw, (std::array<std::uint16_t, 2>{0, 0})) << n;
    }
    slot = 2;
    const auto report = Finish();
    for (unsigned k : report.requests) EXPECT_EQ(k, 0u);
}

}  // namespace
