/*
 * Checks the pure decisions behind the version overview: which of the three processors an upgrade
 * programs, which are marked instead, whether Load shows, each label's caption and colours, and
 * the CPU-1 gate. Each test builds a unit with Unit() against one fixed package and compares the
 * results with table rows or single expectations.
 */
#include "app/window/version_overview.h"

#include <gtest/gtest.h>

namespace {

using overview::Unit_Versions;

// The window's silver, lime and red (12632256, 65280 and 255 as 24-bit
// colour values, red in the low byte).
const QColor kSilver{192, 192, 192};
// 65280 is 0x00FF00, the middle byte, so green 255.
const QColor kLime{0, 255, 0};
// 255 sits in the low byte, which is red.
const QColor kRed{255, 0, 0};

// A package of CPU-1 6101 v2.30, CPU-2 6087 v2.24, HMI 6030 v1.12.
Unit_Versions Unit(std::array<std::uint16_t, 3> kx, std::array<std::uint16_t, 3> fw, bool hmi = true, bool all = false)
{
    // Index 0 of each array stays 0; indices 1, 2 and 3 hold CPU-1, CPU-2 and the HMI.
    Unit_Versions v;
    v.New_KX_Number = {0, 6101, 6087, 6030};
    // Versions are in hundredths: 230 reads v2.30, as the caption 215 giving "v2.15" below shows.
    v.New_FW_Version = {0, 230, 224, 112};
    // kx[0] and fw[0] land in index 1, so the rows list CPU-1, CPU-2, HMI in order.
    for (int i = 0; i < 3; ++i) {
        v.KX_Number[i + 1] = kx[i];
        v.FW_Version[i + 1] = fw[i];
    }
    v.Has_HMI = hmi;
    v.Update_All = all;
    return v;
}

// The rows pin the edges: CPU-1 below 200, but not 0, clears every flag even with Update_All;
// CPU-2 below 100 and HMI below 105 are marked, not flagged; a CPU-1 of another model programs
// nothing.
TEST(RefreshUpdateFlags, DecidesWhatIsProgrammed)
{
    const struct {
        const char* what;
        Unit_Versions unit;
        std::array<bool, 3> flags;
        bool cpu2Mark, hmiMark;
    } cases[] = {
        {"all older", Unit({6101, 6087, 6030}, {215, 200, 110}), {true, true, true}, false, false},
        {"all current", Unit({6101, 6087, 6030}, {230, 224, 112}), {false, false, false}, false, false},
        {"newer than package", Unit({6101, 6087, 6030}, {231, 300, 200}), {false, false, false}, false, false},
        {"CPU-1 199 clears all, even ALL", Unit({6101, 6087, 6030}, {199, 200, 110}, true, true),
         {false, false, false}, false, false},
        {"CPU-1 at 0 (bootloader) passes the gate", Unit({6101, 6087, 6030}, {0, 200, 110}), {true, true, true},
         false, false},
        {"nothing known of a slot", Unit({6101, 0, 0}, {215, 0, 0}), {true, false, false}, true, true},
        {"CPU-2 at 99 marked", Unit({6101, 6087, 6030}, {215, 99, 110}), {true, false, true}, true, false},
        {"CPU-2 at 100 flagged", Unit({6101, 6087, 6030}, {215, 100, 110}), {true, true, true}, false, false},
        {"HMI at 104 marked", Unit({6101, 6087, 6030}, {215, 200, 104}), {true, true, false}, false, true},
        {"HMI at 105 flagged", Unit({6101, 6087, 6030}, {215, 200, 105}), {true, true, true}, false, false},
        {"other secondary model flagged", Unit({6101, 6011, 6012}, {230, 300, 300}), {false, true, true}, false,
         false},
        {"other CPU-1 model never", Unit({6100, 6087, 6030}, {100 + 100, 224, 112}), {false, false, false}, false,
         false},
        {"bootloader 6063 flagged, no mark", Unit({6101, 6063, 6063}, {230, 0, 0}), {false, true, true}, false,
         false},
        {"bootloader 6063 under the CPU-1 gate", Unit({6101, 6063, 6063}, {150, 0, 0}), {false, false, false},
         false, false},
        {"no HMI: never flagged, even ALL", Unit({6101, 6087, 6030}, {230, 224, 100}, false, true),
         {true, true, false}, false, true},
        {"ALL with everything current", Unit({6101, 6087, 6030}, {230, 224, 112}, true, true), {true, true, true},
         false, false},
    };
    for (const auto& c : cases) {
        const auto d = overview::Refresh_Update_Flags(c.unit);
        EXPECT_EQ(d.Update_Flag[1], c.flags[0]) << c.what;
        EXPECT_EQ(d.Update_Flag[2], c.flags[1]) << c.what;
        EXPECT_EQ(d.Update_Flag[3], c.flags[2]) << c.what;
        EXPECT_EQ(d.CPU2_Marked, c.cpu2Mark) << c.what;
        EXPECT_EQ(d.HMI_Marked, c.hmiMark) << c.what;
        // Load is expected exactly when some slot is flagged: "all current" flags none, so no
        // Load.
        EXPECT_EQ(d.Load_Visible, c.flags[0] || c.flags[1] || c.flags[2]) << c.what;
    }
}

TEST(VersionLabels, CaptionsAndColoursFollowTheFlags)
{
    const Unit_Versions unit = Unit({6101, 0, 6030}, {215, 0, 112});
    // With the third argument true, the current version shows silver and the upgrade red; with
    // false (index 3 below), current is lime and the upgrade silver.
    auto l = overview::Version_Label_For(unit, 1, true);
    EXPECT_EQ(l.Caption, QStringLiteral("KX6101 v2.15"));
    EXPECT_EQ(l.Current, kSilver);
    EXPECT_EQ(l.Upgrade, kRed);

    l = overview::Version_Label_For(unit, 3, false);
    EXPECT_EQ(l.Current, kLime);
    EXPECT_EQ(l.Upgrade, kSilver);

    // CPU-2's model is 0 here, so the caption is "Unknown" and both colours stay silver even with
    // true.
    l = overview::Version_Label_For(unit, 2, true);
    EXPECT_EQ(l.Caption, QStringLiteral("Unknown"));
    EXPECT_EQ(l.Current, kSilver);
    EXPECT_EQ(l.Upgrade, kSilver);

    Unit_Versions noHmi = unit;
    noHmi.Has_HMI = false;
    // Without an HMI its slot reads "N/A", stays silver and asks for the HMI mark to be cleared.
    l = overview::Version_Label_For(noHmi, 3, true);
    EXPECT_EQ(l.Caption, QStringLiteral("N/A"));
    EXPECT_EQ(l.Current, kSilver);
    EXPECT_EQ(l.Upgrade, kSilver);
    EXPECT_TRUE(l.Clear_HMI_Mark);

    EXPECT_EQ(overview::Current_Version_Caption(6100, 230), QStringLiteral("KX6100 v2.30"));
    // The model is padded to four digits and the version split at hundreds: 5 gives v0.05.
    EXPECT_EQ(overview::Current_Version_Caption(42, 5), QStringLiteral("KX0042 v0.05"));
}

TEST(CPU1Gate, RefusesAnotherProductOrTooOldAFirmware)
{
    // 6100 fails on its model although its version 230 is current.
    EXPECT_EQ(overview::Check_CPU1(Unit({6100, 0, 0}, {230, 0, 0})), overview::CPU1_Gate::Product_Mismatch);
    EXPECT_EQ(overview::Check_CPU1(Unit({6101, 0, 0}, {199, 0, 0})), overview::CPU1_Gate::Too_Old);
    EXPECT_EQ(overview::Check_CPU1(Unit({6101, 0, 0}, {200, 0, 0})), overview::CPU1_Gate::Pass);
    // Version 0 passes though it is below 200, as the bootloader row in the flags table expects.
    EXPECT_EQ(overview::Check_CPU1(Unit({6101, 0, 0}, {0, 0, 0})), overview::CPU1_Gate::Pass);
}

}  // namespace
