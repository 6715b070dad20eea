// Each fault the unit can be told to make does what it says, and each
// repeat that a correct updater makes by design is accepted.

#include "tests/sim/scripted_updater.h"
#include "tests/sim/unit_fixture.h"

#include <functional>

namespace {

using namespace simtest;

using SimFaults = UnitFixture;

// An HMI in boot mode that already holds `image` in its staging, so that an
// erase with the image's CRC would succeed.
void HmiReadyToErase(sim::UnitOptions& o, const Bytes& image)
{
    o.hmi.startInBootMode = true;
    o.hmi.image = image;
    o.hmi.flashHoldsImage = true;
    // Cases that need status reads in progress set statusPolls again after this call, as the
    // status-fault case does.
    o.statusPolls = 0;
}

Bytes HmiErase(const Bytes& image)
{
    // The CRC covers 0xF000 bytes from offset 0x1000, which is 0x1000 through 0xFFFF, so the image
    // must hold at least 0x10000 bytes. The two CRC bytes are swapped before they go into the
    // block: 0x4B37 travels as 0x374B.
    const std::uint16_t crc = sim::Crc16Modbus(std::span<const std::uint8_t>(image).subspan(0x1000, 0xF000));
    return WriteMulti(104, 16, CommandBlock(10, 2934, {static_cast<std::uint16_t>(crc << 8 | crc >> 8), 6030}));
}

// Payload for erase command 3 with count 8, followed by the three address bytes that Address3
// produces.
Bytes EraseBlock(std::uint32_t a)
{
    Bytes b{3, 8};
    const Bytes addr = Address3(a);
    b.insert(b.end(), addr.begin(), addr.end());
    return b;
}

// Copies 128 image bytes starting at a, so a + 128 must not run past the end of the image.
Bytes WriteBlock(std::uint32_t a, const Bytes& image)
{
    Bytes b{2, 2};
    const Bytes addr = Address3(a);
    b.insert(b.end(), addr.begin(), addr.end());
    b.insert(b.end(), image.begin() + a, image.begin() + a + 128);
    return b;
}

// A failed read gives an empty vector, so the comparisons that follow fail cleanly instead of
// dereferencing an empty optional.
std::vector<std::uint16_t> Status(ScriptedUpdater& u)
{
    const auto sw = u.Read(16, 2);
    return sw ? *sw : std::vector<std::uint16_t>{};
}

// In each case, setup edits the options before Start, drive talks to the unit through the raw
// peer, the scripted updater or both, and check inspects the report that Finish returns.
TEST_F(SimFaults, EachFaultDoesWhatItSays)
{
    const Bytes image = TestImage(7);
    const Bytes ident = ReadRegs(0, 2);
    struct Case {
        const char* what;
        std::function<void(sim::UnitOptions&)> setup;
        std::function<void(PtyPeer&, ScriptedUpdater&)> drive;
        std::function<void(const sim::UnitReport&)> check;
    };
    const Case cases[] = {
        {"drop the first identification",
         [](auto& o) { o.faults = {{sim::FaultType::Drop, sim::RequestKind::Identify, 1}}; },
         [&](PtyPeer& p, ScriptedUpdater& u) {
             p.Send(ident);
             EXPECT_TRUE(p.Silent());
             // The fault only hits the first identification, so a second read through the updater
             // is answered.
             EXPECT_TRUE(u.Read(0, 2));
         },
         [](const auto& r) {
             EXPECT_EQ(r.unanswered, 1u);
             EXPECT_EQ(r.floor.timeoutMs, 1600.0);
         }},
        {"corrupt the first identification",
         [](auto& o) { o.faults = {{sim::FaultType::Corrupt, sim::RequestKind::Identify, 1}}; },
         [&](PtyPeer& p, ScriptedUpdater&) {
             p.Send(ident);
             // Nine bytes are slave, function, byte count, four data bytes and two CRC bytes; the
             // header stays intact and only the CRC check fails.
             const Bytes r = p.Receive(9);
             ASSERT_EQ(r.size(), 9u);
             EXPECT_EQ(r[0], 23);
             EXPECT_EQ(r[1], 3);
             EXPECT_FALSE(sim::CrcMatches(r));
         },
         [](const auto& r) { EXPECT_EQ(r.unanswered, 0u); }},
        {"garbage before the first identification",
         [](auto& o) { o.faults = {{sim::FaultType::Garbage, sim::RequestKind::Identify, 1}}; },
         [&](PtyPeer& p, ScriptedUpdater&) {
             p.Send(ident);
             // Thirteen bytes are the four garbage bytes plus the nine-byte reply, and the
             // recorded reply wire time counts all thirteen at 10 bits per byte at 115200 baud.
             const Bytes r = p.Receive(13);
             ASSERT_EQ(r.size(), 13u);
             EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x00, 0xFF, 0x55, 0xAA}));
             EXPECT_TRUE(sim::CrcMatches(Bytes(r.begin() + 4, r.end())));
         },
         [](const auto& r) { EXPECT_EQ(r.floor.replyWireMs, 13 * 10 * 1000.0 / 115200); }},
        {"exception for the second identification",
         [](auto& o) { o.faults = {{sim::FaultType::Exception, sim::RequestKind::Identify, 2}}; },
         [&](PtyPeer& p, ScriptedUpdater& u) {
             EXPECT_TRUE(u.Read(0, 2));
             p.Send(ident);
             // Function 0x03 | 0x80 = 0x83 with exception code 4 and its CRC. Since the unit was
             // told to send this, no violation is recorded.
             EXPECT_EQ(p.Receive(5), (Bytes{0x17, 0x83, 0x04, 0xA1, 0x37}));
         },
         [](const auto& r) { EXPECT_TRUE(r.violations.empty()); }},
        {"corrupt the bootloader's model reply",
         [](auto& o) {
             o.cpu1.startInBootMode = true;
             o.faults = {{sim::FaultType::Corrupt, sim::RequestKind::BootModel, 1}};
         },
         [&](PtyPeer& p, ScriptedUpdater&) {
             p.Send(Boot({0, 2}));
             const Bytes r = p.Receive(9);
             ASSERT_EQ(r.size(), 9u);
             EXPECT_EQ(sim::ScanBootFrame(r).state, sim::BootScan::Invalid);
         },
         [](const auto&) {}},
        {"an empty frame for the first erase, which is not done",
         [](auto& o) {
             o.cpu1.startInBootMode = true;
             o.faults = {{sim::FaultType::EmptyFrame, sim::RequestKind::BootErase, 1}};
         },
         [&](PtyPeer& p, ScriptedUpdater& u) {
             p.Send(Boot(EraseBlock(0xFE00)));
             // DLE STX straight into DLE ETX, with no payload and no checksum byte.
             EXPECT_EQ(p.Receive(4), (Bytes{0x10, 0x02, 0x10, 0x03}));
             // The erase behind the empty frame was never performed, so the write is refused and
             // recorded as writing to a block that is not erased.
             EXPECT_FALSE(u.Boot(WriteBlock(0xFE00, image)));  // the block was never erased
         },
         [](const auto& r) { EXPECT_TRUE(Mentions(r.violations, "not erased")); }},
        {"a short frame for the model",
         [](auto& o) {
             o.cpu1.startInBootMode = true;
             o.faults = {{sim::FaultType::ShortFrame, sim::RequestKind::BootModel, 1}};
         },
         [&](PtyPeer& p, ScriptedUpdater&) {
             p.Send(Boot({0, 2}));
             // A valid frame whose payload stops after a single zero byte instead of the two model
             // bytes; its checksum 0xFE still brings the sum to zero.
             EXPECT_EQ(p.ReceiveBootFrame(), (Bytes{0x10, 0x02, 0x00, 0x02, 0x00, 0xFE, 0x10, 0x03}));
         },
         [](const auto&) {}},
        {"an erase's acknowledgement for a write, which is not done",
         [](auto& o) {
             o.cpu1.startInBootMode = true;
             o.faults = {{sim::FaultType::OtherReply, sim::RequestKind::BootWrite, 1}};
         },
         [&](PtyPeer& p, ScriptedUpdater& u) {
             ASSERT_TRUE(u.Boot(EraseBlock(0xFE00)));
             p.Send(Boot(WriteBlock(0xFE00, image)));
             // The write receives an erase-style acknowledgement and is not applied, so the block
             // stays erased and the repeated write goes in without any violation.
             EXPECT_EQ(p.ReceiveBootFrame(), Boot({3, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
             EXPECT_TRUE(u.Boot(WriteBlock(0xFE00, image)));  // still erased: the write goes in now
         },
         [](const auto& r) { EXPECT_TRUE(r.violations.empty()); }},
        {"the identity for an erase",
         [](auto& o) {
             o.cpu1.startInBootMode = true;
             o.faults = {{sim::FaultType::OtherReply, sim::RequestKind::BootErase, 1}};
         },
         [&](PtyPeer& p, ScriptedUpdater&) {
             p.Send(Boot(EraseBlock(0xFE00)));
             // The erase gets a version-style reply with command 8, and the erase itself is not
             // reported.
             EXPECT_EQ(p.ReceiveBootFrame(), Boot({8, 4, 0x17, 0xD5, 0x00, 0x69}));
         },
         [](const auto&) {}},
        {"one register fewer for the first identification",
         [](auto& o) { o.faults = {{sim::FaultType::OtherReply, sim::RequestKind::Identify, 1}}; },
         [&](PtyPeer& p, ScriptedUpdater&) {
             p.Send(ident);
             // Byte count 2 with a single zero register, where two registers were asked for.
             EXPECT_EQ(p.Receive(7), WithCrc({23, 3, 2, 0, 0}));
         },
         [](const auto&) {}},
        {"the first identification answered after the second is sent",
         [](auto& o) { o.faults = {{sim::FaultType::Late, sim::RequestKind::Identify, 1}}; },
         [&](PtyPeer& p, ScriptedUpdater&) {
             p.Send(ident);
             EXPECT_TRUE(p.Silent());
             p.Send(ReadRegs(8, 2));
             const Bytes first = WithCrc({23, 3, 4, 0x17, 0xD5, 0, 215});
             Bytes both = first;
             const Bytes hmi = WithCrc({23, 3, 4, 0x17, 0x8E, 0, 110});
             both.insert(both.end(), hmi.begin(), hmi.end());
             // The held first reply goes out only once the second request arrives, so both 9-byte
             // replies arrive back to back, 18 bytes in all.
             EXPECT_EQ(p.Receive(18), both);
         },
         [](const auto& r) { EXPECT_EQ(r.unanswered, 1u); }},
        {"silence after one request",
         [](auto& o) { o.silenceAfter = 1; },
         [&](PtyPeer& p, ScriptedUpdater& u) {
             EXPECT_TRUE(u.Write(Control(3187)));
             p.Send(ident);
             // The control write was the one answered request. The identification after it gets no
             // reply, yet the unit still counts it.
             EXPECT_TRUE(p.Silent());
         },
         [](const auto& r) {
             EXPECT_EQ(r.unanswered, 1u);
             EXPECT_EQ(r.RequestCount(sim::RequestKind::Identify), 1u);
         }},
        {"unplug after one request",
         [](auto& o) { o.unplugAfter = 1; },
         [&](PtyPeer& p, ScriptedUpdater& u) {
             EXPECT_TRUE(u.Read(0, 2));
             p.Send(ident);
             pollfd pf{p.fd(), POLLIN, 0};
             // Waits up to 2000 ms for the unit to hang up the line after the second request.
             ASSERT_EQ(::poll(&pf, 1, 2000), 1);
             EXPECT_TRUE(pf.revents & POLLHUP);
         },
         [](const auto& r) { EXPECT_TRUE(r.unplugged); }},
        {"data corrupt on the HMI",
         [&](auto& o) {
             HmiReadyToErase(o, image);
             o.hmi.dataCorrupt = true;
         },
         [&](PtyPeer&, ScriptedUpdater& u) {
             ASSERT_TRUE(u.Write(HmiErase(image)));
             // These are the same status words an erase returns when it carries the wrong CRC in
             // TheImageCrcTravelsWithItsBytesSwapped.
             EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{0x4000, 0}));
         },
         [](const auto&) {}},
        {"three empty status replies",
         [&](auto& o) {
             HmiReadyToErase(o, image);
             o.emptyStatusReplies = 3;
         },
         [&](PtyPeer&, ScriptedUpdater& u) {
             ASSERT_TRUE(u.Write(HmiErase(image)));
             for (int i = 0; i < 3; ++i) EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{0, 0}));
             // The first three reads come back as zeros, and the fourth gives the completed
             // status.
             EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{0x8000, 0xFFFF}));
         },
         [](const auto&) {}},
        {"status stuck in progress",
         [&](auto& o) {
             HmiReadyToErase(o, image);
             o.statusStuck = true;
         },
         [&](PtyPeer&, ScriptedUpdater& u) {
             ASSERT_TRUE(u.Write(HmiErase(image)));
             // Twenty reads in a row all report the same unchanging progress.
             for (int i = 0; i < 20; ++i) EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{1, 0x1000}));
         },
         [](const auto&) {}},
        {"status faults from the third read",
         [&](auto& o) {
             HmiReadyToErase(o, image);
             o.statusPolls = 3;
             o.hmi.dataCorrupt = true;
             o.statusFaultsFrom = 3;
         },
         [&](PtyPeer&, ScriptedUpdater& u) {
             ASSERT_TRUE(u.Write(HmiErase(image)));
             // The progress word steps through the range that starts at 0x1000 and spans 0xF000
             // bytes: 0x1000 + 0xF000 / 4 = 0x4C00, then 0x1000 + 0xF000 / 2 = 0x8800. The third
             // read is where the fault starts and the corrupt status appears.
             EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{1, 0x4C00}));  // a quarter of the range
             EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{1, 0x8800}));
             EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{0x4000, 0}));
         },
         [](const auto&) {}},
    };
    // Each case gets a fresh unit, and SCOPED_TRACE tags any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UnitOptions o;
        c.setup(o);
        Start(o);
        ScriptedUpdater u(*peer_, unit_.get());
        c.drive(*peer_, u);
        c.check(Finish());
    }
}

TEST_F(SimFaults, TheImageCrcTravelsWithItsBytesSwapped)
{
    // The nine bytes "123456789" have the CRC 0x4B37; the erase command must
    // carry 0x374B, and the plain value reads as data corrupt.
    Bytes image(0x10000, 0);
    const std::string_view text = "123456789";
    std::copy(text.begin(), text.end(), image.begin() + 0x1000);
    struct Case {
        std::uint16_t crc;
        std::vector<std::uint16_t> status;
    };
    // The swapped CRC yields success, with progEnd as the second word; the plain CRC yields the
    // same result as corrupt data.
    for (const Case& c : {Case{0x374B, {0x8000, 0x1008}}, Case{0x4B37, {0x4000, 0}}}) {
        sim::UnitOptions o;
        HmiReadyToErase(o, image);
        o.hmi.progEnd = 0x1008;
        Start(o);
        ScriptedUpdater u(*peer_, unit_.get());
        ASSERT_TRUE(u.Write(WriteMulti(104, 16, CommandBlock(10, 2934, {c.crc, 6030}))));
        EXPECT_EQ(Status(u), c.status) << std::hex << c.crc;
        // Finishing in every iteration lets the next Start begin with a fresh unit.
        Finish();
    }
}

TEST_F(SimFaults, AFaultTheUnitCannotMakeIsRefused)
{
    // An exception reply exists only in Modbus, the frame faults only in the
    // bootloader's protocol, another register count only for a read, and
    // the reset has no reply of its own.
    const sim::Fault impossible[] = {
        {sim::FaultType::Exception, sim::RequestKind::BootWrite, 1},
        {sim::FaultType::EmptyFrame, sim::RequestKind::StatusRead, 1},
        {sim::FaultType::ShortFrame, sim::RequestKind::BootReset, 1},
        {sim::FaultType::OtherReply, sim::RequestKind::MailboxData, 1},
        {sim::FaultType::Late, sim::RequestKind::BootReset, 1},
        {sim::FaultType::Drop, sim::RequestKind::Identify, 0},
    };
    // The options are checked in start() itself, so no peer is needed. A fault count of zero is
    // refused just like a fault of the wrong kind.
    for (const sim::Fault& f : impossible) {
        sim::UnitOptions o;
        o.faults = {f};
        sim::VirtualUnit unit(o);
        EXPECT_THROW(unit.start(), std::invalid_argument) << sim::KindName(f.kind);
    }
}

TEST_F(SimFaults, AResetOverAHalfWrittenProgramIsAViolation)
{
    // The range 0xFC00 ... 0xFFFF: two erase blocks, eight write blocks.
    const Bytes image = TestImage(11);
    struct Case {
        const char* what;
        std::uint32_t erased;
        std::uint32_t written;
        bool violation;
        const char* mode;
    };
    // With 512-byte erase blocks and 128-byte write blocks, 0xFC00 through 0xFFFF is two erase
    // blocks and eight write blocks. A violation is expected only when something has been erased
    // but not every block has been rewritten.
    const Case cases[] = {
        {"nothing erased", 0, 0, false, "bootloader"},
        {"one block erased", 1, 0, true, "bootloader"},
        {"all but the last block written", 2, 7, true, "bootloader"},
        {"every block written", 2, 8, false, "application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UnitOptions o;
        o.cpu1.startInBootMode = true;
        o.cpu1.image = image;
        o.cpu1.progStart = 0xFC00;
        o.answerReset = true;
        Start(o);
        ScriptedUpdater u(*peer_, unit_.get());
        for (std::uint32_t i = 0; i < c.erased; ++i) ASSERT_TRUE(u.Boot(EraseBlock(0xFC00 + 512 * i)));
        for (std::uint32_t i = 0; i < c.written; ++i) ASSERT_TRUE(u.Boot(WriteBlock(0xFC00 + 128 * i, image)));
        // Boot-mode off comes first and the reset second, the same order as in the documented
        // exchange.
        ASSERT_TRUE(u.Boot({5, 1, 0xFF, 0x03, 0x00, 0x00}));
        ASSERT_TRUE(u.Boot({0, 0}));
        const auto report = Finish();
        EXPECT_EQ(Mentions(report.violations, "not whole"), c.violation);
        EXPECT_EQ(report.processors[0].mode, c.mode);
    }
}

TEST_F(SimFaults, TheRepeatsOfACorrectUpdaterAreAccepted)
{
    sim::UnitOptions o;
    // The unit's model is 6031, but the commands carry 6030, and this is noted as an observation
    // rather than a violation.
    o.hmi.model = 6031;  // the package's 6030 goes in the commands all the same
    o.hmi.image = TestImage(9);
    o.hmi.progEnd = 0x10EF;
    o.statusPolls = 3;
    // Drops hit the third and fourth mailbox data writes and the first four erase sends.
    o.faults = {{sim::FaultType::Drop, sim::RequestKind::MailboxData, 3},
                {sim::FaultType::Drop, sim::RequestKind::MailboxData, 4}};
    for (unsigned n = 1; n <= 4; ++n) o.faults.push_back({sim::FaultType::Drop, sim::RequestKind::MailboxErase, n});
    Start(o);
    ScriptedUpdater u(*peer_, unit_.get());
    const Bytes& image = o.hmi.image;

    // The boot-mode command goes again before every status read.
    const Bytes enable = WriteMulti(104, 16, CommandBlock(10, 5316, {6030}));
    // Passing the enable command makes the updater resend it before every status read.
    EXPECT_EQ(u.PollStatus(16, &enable), 0x8000);
    EXPECT_EQ(Status(u), (std::vector<std::uint16_t>{0x8000, 0}));

    // The same chunk again after failed writes.
    for (std::uint16_t off = 0; off < 240; off += 12) {
        const Bytes block = WriteMulti(104, 16, DataBlock(10, off, &image[0x1000 + off]));
        int attempts = 0;
        while (!u.Write(block)) ASSERT_LT(++attempts, 5);
    }
    // Five sends of the erase, the first four unanswered.
    const std::uint16_t crc = sim::Crc16Modbus(std::span<const std::uint8_t>(image).subspan(0x1000, 240));
    const std::uint16_t swapped = static_cast<std::uint16_t>(crc << 8 | crc >> 8);
    const Bytes erase = WriteMulti(104, 16, CommandBlock(10, 2934, {swapped, 6030}));
    int attempts = 1;
    while (!u.Write(erase)) ++attempts;
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(u.PollStatus(16), 0x8000);
    ASSERT_TRUE(u.Write(WriteMulti(104, 16, CommandBlock(10, 5072, {swapped, 6030}))));
    EXPECT_EQ(u.PollStatus(16), 0x8000);
    ASSERT_TRUE(u.Write(Control(4258)));
    EXPECT_EQ(u.Read(8, 2), (std::vector<std::uint16_t>{6030, 112}));

    const auto report = Finish();
    EXPECT_TRUE(report.violations.empty()) << report.violations.front();
    EXPECT_TRUE(Mentions(report.observations, "carry model 6030"));
    EXPECT_EQ(report.processors[2].flashMatchesImage, true);
    EXPECT_EQ(report.floor.streamStartWaitMs, 100.0);
}

TEST_F(SimFaults, ASixthSendInARowIsAViolation)
{
    Start();
    const Bytes enable = WriteMulti(104, 26, CommandBlock(10, 5316, {6087}));
    ScriptedUpdater u(*peer_, unit_.get());
    // All six identical writes are answered, but the sixth send in a row goes past the five the
    // unit accepts and is recorded.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(u.Write(enable));
    const auto report = Finish();
    ASSERT_EQ(report.violations.size(), 1u);
    EXPECT_NE(report.violations[0].find("more than five times"), std::string::npos);
}

}  // namespace
