// A whole upgrade in raw frames: CPU-1 through its bootloader, then CPU-2
// and the HMI through their mailboxes, then the unit's restart. The unit
// must accept all of it, end with the package in every flash, and report
// the new versions.

#include "tests/sim/scripted_updater.h"
#include "tests/sim/unit_fixture.h"

namespace {

using namespace simtest;

using SimUpgrade = UnitFixture;

TEST_F(SimUpgrade, AWholeUpgradeLeavesThePackageInEveryFlash)
{
    sim::UnitOptions o;
    o.cpu1.image = TestImage(1);
    o.cpu2.image = TestImage(2);
    o.hmi.image = TestImage(3);
    const auto began = std::chrono::steady_clock::now();
    Start(o);
    ScriptedUpdater u(*peer_, unit_.get());

    const auto cpu1 = u.Read(0, 2);
    ASSERT_TRUE(cpu1);
    EXPECT_EQ(*cpu1, (std::vector<std::uint16_t>{6101, 215}));
    EXPECT_EQ(u.Read(8, 4), (std::vector<std::uint16_t>{6030, 110, 6087, 200}));

    ASSERT_TRUE(u.Write(Control(3187)));
    ASSERT_TRUE(u.Write(Control(5316)));
    // The bootloader is asked twice for its version, as the updater does.
    ASSERT_TRUE(u.Boot({8, 4}));
    EXPECT_EQ(u.Boot({8, 4}), (Bytes{0x17, 0xD5, 0x00, 0x69}));
    EXPECT_EQ(u.Boot({0, 2}), (Bytes{0x17, 0xD5}));
    ASSERT_TRUE(u.ProgramCpu1(o.cpu1.image, 0x0800, 0xFFFF));
    ASSERT_TRUE(u.Boot({5, 1, 0xFF, 0x03, 0x00, 0x00}));
    peer_->Send(Boot({0, 0}));
    EXPECT_TRUE(peer_->Silent());  // the reset is not answered

    // CPU-1 now runs v2.30: the mailboxes take their 16-register form.
    EXPECT_EQ(u.Read(0, 2), (std::vector<std::uint16_t>{6101, 230}));
    ASSERT_TRUE(u.ProgramSecondary(32, 16, 6087, o.cpu2.image, 0x1000, 0xFFFF, false));
    ASSERT_TRUE(u.ProgramSecondary(16, 16, 6030, o.hmi.image, 0x1000, 0xFFFF, false));
    EXPECT_EQ(u.Read(8, 4), (std::vector<std::uint16_t>{6063, 110, 6063, 200}));
    ASSERT_TRUE(u.Write(Control(4258)));
    EXPECT_EQ(u.Read(8, 4), (std::vector<std::uint16_t>{6030, 112, 6087, 224}));

    const auto report = Finish();
    const double runMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(report.violations.empty()) << report.violations.front();
    EXPECT_EQ(report.badFrames, 0u);
    for (const auto& p : report.processors) {
        EXPECT_EQ(p.flashMatchesImage, true) << p.name;
        EXPECT_EQ(p.mode, "application") << p.name;
    }
    EXPECT_EQ(report.RequestCount(sim::RequestKind::BootErase), 124u);
    EXPECT_EQ(report.RequestCount(sim::RequestKind::BootWrite), 496u);
    EXPECT_EQ(report.RequestCount(sim::RequestKind::MailboxData), 2u * 2560u);
    EXPECT_EQ(report.unanswered, 1u);

    // The floor: the updater's own waits, the reset's time-out, and wire
    // time for every byte at 115200 baud.
    const auto& f = report.floor;
    EXPECT_EQ(f.upgradeModeWaitMs, 150.0);
    EXPECT_EQ(f.restartWaitMs, 150.0);
    EXPECT_EQ(f.resetWaitMs, 8000.0);
    EXPECT_EQ(f.streamStartWaitMs, 200.0);
    EXPECT_EQ(f.bootPollWaitMs, 2 * 3 * 100.0);  // three boot-enables each: two empty polls, then done
    EXPECT_EQ(f.timeoutMs, 3100.0);
    EXPECT_GT(f.requestWireMs, 5120 * 41 * 10 * 1000.0 / 115200);
    // The unit's own lateness is what this machine cost it: time that passed
    // between each reply's due time and its write, one reply after the other
    // (each exchange waits for its answer), so all of it lies inside the run.
    EXPECT_GE(f.unitLateMs, 0.0);
    EXPECT_LE(f.unitLateMs, runMs);
    EXPECT_NEAR(f.TotalMs(), f.requestWireMs + f.replyWireMs + f.readIntervalMs + 150 + 150 + 8000 + 200 +
                                 600 + 3100 + f.unitLateMs,
                1e-6);
    EXPECT_EQ(report.processors[0].version, 230);
}

TEST_F(SimUpgrade, AUnitFoundInItsBootloaderIsProgrammedWithoutTheControlRegister)
{
    sim::UnitOptions o;
    o.cpu1.image = TestImage(4);
    o.cpu1.startInBootMode = true;
    o.cpu1.progStart = 0x8000;  // a shorter range keeps the test quick
    o.hmi.startInBootMode = true;
    o.hmi.image = TestImage(5);
    o.hmi.progEnd = 0x10EF;  // 240 bytes: 20 chunks of 12
    o.answerReset = true;
    Start(o);
    ScriptedUpdater u(*peer_, unit_.get());

    EXPECT_FALSE(u.Read(0, 2));  // the bootloader lets Modbus time out
    ASSERT_TRUE(u.ProgramCpu1(o.cpu1.image, 0x8000, 0xFFFF));
    // Reset before boot mode is off: CPU-1 stays in its bootloader.
    ASSERT_TRUE(u.Boot({0, 0}));
    EXPECT_TRUE(u.Boot({0, 2}));
    ASSERT_TRUE(u.Boot({5, 1, 0xFF, 0x03, 0x00, 0x00}));
    ASSERT_TRUE(u.Boot({0, 0}));
    EXPECT_EQ(u.Read(0, 2), (std::vector<std::uint16_t>{6101, 230}));

    // The HMI reports 6063 and takes data with no boot-enable first.
    EXPECT_EQ(u.Read(8, 2), (std::vector<std::uint16_t>{6063, 110}));
    ASSERT_TRUE(u.ProgramSecondary(16, 16, 6030, o.hmi.image, 0x1000, 0x10EF, true));
    ASSERT_TRUE(u.Write(Control(4258)));
    EXPECT_EQ(u.Read(8, 2), (std::vector<std::uint16_t>{6030, 112}));

    const auto report = Finish();
    EXPECT_TRUE(report.violations.empty()) << report.violations.front();
    EXPECT_EQ(report.processors[0].flashMatchesImage, true);
    EXPECT_EQ(report.processors[2].flashMatchesImage, true);
    EXPECT_FALSE(report.upgradeMode);  // a unit found in its bootloader never receives it
    EXPECT_EQ(report.observations.size(), 1u);  // the reset with boot mode still on
}

}  // namespace
