/*
 * Tests start-up from a package and the later identification of the connected unit. Load_Package
 * fills a Slot_State from the package words and images and returns a Startup_Result whose Show
 * part holds the labels, release notes and tabs for the window, or a fatal message and exit code.
 * Init_CPU1_Mem runs after it, once the unit's model number is known: it loads CPU-1's image,
 * makes that model the target and returns the labels to change. The colour of each new-version
 * label depends on the current-version texts passed in, so tests pass either the unread
 * placeholders or read versions.
 */
#include "firmware/package_init.h"
#include "firmware/pmem_rec.h"
#include "tests/firmware/test_package.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace firmware;
using testpkg::All_Flags;
using testpkg::Image_Of;

// Tabs offered when the model has an HMI; kTwo_Tabs is used when it does not, as for 6102.
const QStringList kThree_Tabs = {"CPU-1", "CPU-2", "HMI"};
const QStringList kTwo_Tabs = {"CPU-1", "CPU-2"};

// The current-version labels before a unit has been read.
Slot_Texts Unread()
{
    // Index 0 is unused, as in every Per_Slot value below; slots 1 to 3 show placeholders until
    // the unit is read.
    return {QString(), "????", "????", "????"};
}

// The committed release notes, one item per line as the notes list shows them.
const QStringList kCPU1_Notes = {
    "Orvane CPU-1 Release Notes",
    "v2.30",
    "    Modbus TCP server answers while a BMS scan is running",
    "    Faster recovery after a gateway power cut",
    "v2.24",
    "    Indoor unit addresses above 63 are read correctly",
    "    Control register accepts a restart during upgrade mode",
    "v2.00",
    "    Serial bootloader with 128-byte block writes",
};
// Compared item for item with the notes list, so the heading, version lines and four-space indent
// must match exactly.
const QStringList kCPU2_Notes = {
    "Orvane CPU-2 Release Notes",
    "v2.24",
    "    Outdoor unit errors are passed on within one poll cycle",
    "    Mailbox programming reports data corruption",
    "v2.10",
    "    Support for 64-unit systems",
};
const QStringList kHMI_Notes = {
    "Orvane HMI Release Notes",
    "v1.12",
    "    Setpoint screen keeps the chosen unit after a timeout",
    "v1.05",
    "    Display processor can be updated through CPU-1",
};

// Slots as the window holds them after start-up with `pkg`.
struct Started {
    // Declared before r so it is built first; r's initialiser dereferences s, and members
    // initialise in declaration order.
    std::unique_ptr<Slot_State> s = std::make_unique<Slot_State>();
    Startup_Result r;
    explicit Started(const Package& pkg) : r(Load_Package(*s, pkg, Unread())) {}
};

TEST(LoadPackage, ShippedPackageFillsTheSlotsAndTheConnectPage)
{
    // A default Package reads the shipped package.
    const Started st{Package()};
    const Slot_State& s = *st.s;
    const Window_Update& show = st.r.Show;

    EXPECT_FALSE(st.r.Fatal_Message);
    EXPECT_EQ(show.Model_Label, "Revive v2.30");
    // Slot 1 gets empty text at start-up, while slots 2 and 3 show name, product number and
    // version, with FW_VER 224 shown as v2.24.
    EXPECT_EQ(show.FW_Label[1], "");
    EXPECT_EQ(show.FW_Label[2], "CPU-2 6087 v2.24");
    EXPECT_EQ(show.FW_Label[3], "HMI 6030 v1.12");
    EXPECT_EQ(show.NewVer_Label[1], (Coloured_Text{"KX6100 v2.30", clRed}));
    EXPECT_EQ(show.NewVer_Label[2], (Coloured_Text{"KX6087 v2.24", clRed}));
    EXPECT_EQ(show.NewVer_Label[3], (Coloured_Text{"KX6030 v1.12", clRed}));
    EXPECT_EQ(show.Release_Notes[1], kCPU1_Notes);
    EXPECT_EQ(show.Release_Notes[2], kCPU2_Notes);
    EXPECT_EQ(show.Release_Notes[3], kHMI_Notes);
    EXPECT_EQ(show.Tabs, kThree_Tabs);
    EXPECT_TRUE(show.Select_First_Tab);

    EXPECT_EQ(s.MB_FW_Slv, 23);
    EXPECT_EQ(s.MB_FW_Off, 0);
    EXPECT_EQ(s.MB_CTRL_Slv, 23);
    EXPECT_EQ(s.MB_CTRL_Off, 12);
    EXPECT_EQ(s.Ext_Proc_Rev, 1);
    EXPECT_EQ(s.MB_MemBlk_Slv, (Per_Slot<std::uint16_t>{0, 0, 23, 23}));
    // Secondary mailboxes sit at offsets 26 and 16 on slave 23; slots 0 and 1 have none.
    EXPECT_EQ(s.MB_MemBlk_Off, (Per_Slot<std::uint16_t>{0, 0, 26, 16}));
    EXPECT_EQ(s.New_KX_Number, (Per_Slot<std::uint16_t>{0, 6100, 6087, 6030}));
    EXPECT_EQ(s.New_FW_Version, (Per_Slot<std::uint16_t>{0, 230, 224, 112}));
    EXPECT_EQ(s.Processor_Number, (Per_Slot<std::uint16_t>{0, 4680, 4680, 4680}));
    // The target is KX_NUM_1 from the package until a unit is identified.
    EXPECT_EQ(s.KX_Number_Target, 6100);

    // CPU-1 waits for the unit's model number: zero image, nothing to send.
    const TPMem_Rec& cpu1 = s.PMem_Store[1];
    EXPECT_TRUE(cpu1.Update_Flag);
    EXPECT_EQ(cpu1.Prog_Mem_Start, 0x0800u);
    EXPECT_EQ(cpu1.Max_Prog_Addr, 0xFFFFu);
    EXPECT_EQ(Prog_Range_Blocks(cpu1, kWrite_Block_Size), 496u);
    EXPECT_EQ(Prog_Range_Blocks(cpu1, kErase_Block_Size), 124u);
    EXPECT_EQ(Image_Of(cpu1), QByteArray(qsizetype{kImage_Size}, '\0'));
    EXPECT_TRUE(All_Flags(cpu1, false));

    // Both secondary images come from the package at start-up, each with every block flagged.
    for (std::size_t n : {2u, 3u}) {
        const TPMem_Rec& m = s.PMem_Store[n];
        EXPECT_TRUE(m.Update_Flag) << n;
        EXPECT_EQ(m.Prog_Mem_Start, 0x1000u) << n;
        EXPECT_EQ(m.Max_Prog_Addr, 0xFFFFu) << n;
        EXPECT_EQ(Image_Of(m), testpkg::Source_File(n == 2 ? "HFILE_2" : "HFILE_3")) << n;
        EXPECT_TRUE(All_Flags(m, true)) << n;
    }
}

// Index 1 adds no letter and 2 adds "b", both in the start-up title and in the title after
// identification.
TEST(LoadPackage, RevisionIndexAddsALetterToTheTitle)
{
    struct Case {
        std::uint16_t rev;
        const char* title;
        const char* identified;  // after Init_CPU1_Mem(6103)
    };
    const Case cases[] = {
        {1, "Revive v2.30", "Revive 6103 v2.30"},
        {2, "Revive v2.30b", "Revive 6103 v2.30b"},
    };
    for (const auto& c : cases) {
        testpkg::Test_Package pkg;
        pkg.Put_Word("EXT_PROC_REV", c.rev);
        Started st{pkg.Package()};
        EXPECT_EQ(st.r.Show.Model_Label, QString::fromLatin1(c.title));
        const Init_Result r = Init_CPU1_Mem(*st.s, pkg.Package(), 6103, Unread());
        EXPECT_EQ(r.Show.Model_Label, QString::fromLatin1(c.identified));
    }
}

TEST(LoadPackage, UnknownCPU1ProductEndsTheProgramOnce)
{
    testpkg::Test_Package pkg;
    // 6063 is outside the product table, so start-up stops with a fatal message whose two parts
    // are split by "\r".
    pkg.Put_Word("KX_NUM_1", 6063);
    const Started st{pkg.Package()};
    EXPECT_EQ(st.r.Fatal_Message, QStringLiteral("Unknown Product!\rTerminating Program...."));
    EXPECT_EQ(st.r.Exit_Code, kExit_Unknown_Product);
    EXPECT_NE(st.r.Exit_Code, 0);
    // Stopped at slot 1: nothing is offered for programming, no image loaded.
    for (const TPMem_Rec& m : st.s->PMem_Store) {
        EXPECT_FALSE(m.Update_Flag);
        EXPECT_TRUE(All_Flags(m, false));
    }
    // The window update stays unset, so nothing of the stopped start-up is shown.
    EXPECT_FALSE(st.r.Show.Model_Label);
    EXPECT_FALSE(st.r.Show.Tabs);
}

TEST(InitCPU1Mem, IdentifiedUnitBecomesTheTarget)
{
    struct Case {
        std::uint16_t kx;
        const char* title;
        QStringList tabs;
        Coloured_Text hmi;
    };
    // 6102 has no HMI, so the HMI column reads "N/A" in silver and only two tabs are offered.
    const Case cases[] = {
        {6103, "Revive 6103 v2.30", kThree_Tabs, {"KX6030 v1.12", clRed}},
        // Without an HMI the HMI column has nothing to offer.
        {6102, "Revive 6102 v2.30", kTwo_Tabs, {"N/A", clSilver}},
    };
    for (const auto& c : cases) {
        Started st{Package()};
        Slot_State& s = *st.s;
        // Runs after Load_Package, as at a real connect; the placeholder texts make the offered
        // versions red.
        const Init_Result r = Init_CPU1_Mem(s, Package(), c.kx, Unread());
        EXPECT_FALSE(r.Unknown_Product);
        EXPECT_EQ(s.New_KX_Number[1], c.kx);
        EXPECT_EQ(s.KX_Number_Target, c.kx);
        EXPECT_EQ(r.Show.Model_Label, QString::fromLatin1(c.title));
        EXPECT_EQ(r.Show.NewVer_Label[1],
                  (Coloured_Text{QStringLiteral("KX%1 v2.30").arg(c.kx), clRed}));
        EXPECT_EQ(r.Show.Tabs, c.tabs);
        EXPECT_EQ(r.Show.NewVer_Label[3], c.hmi);
        // CPU-2's new-version label is left unset, since identifying CPU-1 does not change it.
        EXPECT_FALSE(r.Show.NewVer_Label[2]);
        EXPECT_EQ(Image_Of(s.PMem_Store[1]), testpkg::Source_File(QStringLiteral("HFILE_%1").arg(c.kx)));
        EXPECT_TRUE(All_Flags(s.PMem_Store[1], true));
    }
}

TEST(InitCPU1Mem, NewVersionEqualButForCaseIsSilver)
{
    Started st{Package()};
    // The current texts differ from the offered ones only in case, which counts as equal and gives
    // silver.
    const Slot_Texts current = {QString(), "kx6103 V2.30", "????", "KX6030 V1.12"};
    const Init_Result r = Init_CPU1_Mem(*st.s, Package(), 6103, current);
    EXPECT_EQ(r.Show.NewVer_Label[1], (Coloured_Text{"KX6103 v2.30", clSilver}));
    EXPECT_EQ(r.Show.NewVer_Label[3], (Coloured_Text{"KX6030 v1.12", clSilver}));
}

TEST(InitCPU1Mem, ModelWithoutImageChangesNothing)
{
    // 6106..6111 pass the manufacturer check but the package carries no
    // image for them; slot 1 must keep the unit identified before.
    for (std::uint16_t kx : {6106, 6111, 6087}) {
        Started st{Package()};
        Slot_State& s = *st.s;
        // Identifies 6103 first, so there is an earlier unit whose state must survive the failure.
        Init_CPU1_Mem(s, Package(), 6103, Unread());
        const TPMem_Rec before = s.PMem_Store[1];
        try {
            Init_CPU1_Mem(s, Package(), kx, Unread());
            ADD_FAILURE() << kx << ": no error";
        } catch (const Missing_Resource& e) {
            EXPECT_EQ(e.Name(), QStringLiteral("HFile_%1").arg(kx));
        }
        EXPECT_EQ(s.New_KX_Number[1], 6103) << kx;
        EXPECT_EQ(s.KX_Number_Target, 6103) << kx;
        EXPECT_EQ(s.PMem_Store[1].Image, before.Image) << kx;
        EXPECT_EQ(s.PMem_Store[1].Block_Flags, before.Block_Flags) << kx;
    }
}

TEST(InitCPU1Mem, ModelOutsideTheTableChangesNothing)
{
    Started st{Package()};
    const Init_Result r = Init_CPU1_Mem(*st.s, Package(), 6063, Unread());
    // An out-of-table model is reported through Unknown_Product instead of an exception; the
    // target stays 6100 from start-up and CPU-1 stays unflagged.
    EXPECT_TRUE(r.Unknown_Product);
    EXPECT_FALSE(r.Show.Model_Label);
    EXPECT_EQ(st.s->KX_Number_Target, 6100);
    EXPECT_TRUE(All_Flags(st.s->PMem_Store[1], false));
}

TEST(InitMem, UnknownProcessorTypeLeavesAnEmptyRange)
{
    testpkg::Test_Package pkg;
    // A type outside the table keeps the earlier top address, and a fresh Slot_State holds 0, so
    // the range is empty.
    pkg.Put_Word("PROC_NUM_2", 1111);
    const Started st{pkg.Package()};
    const TPMem_Rec& m = st.s->PMem_Store[2];
    EXPECT_EQ(m.Max_Prog_Addr, 0u);
    EXPECT_EQ(Prog_Range_Length(m), 0u);
    EXPECT_EQ(Prog_Range_Blocks(m, kErase_Block_Size), 0u);
}

TEST(InitMem, MissingNotesRaiseBeforeTheImageIsLoaded)
{
    testpkg::Test_Package pkg;
    // Removing the HMI notes shows the order of work: slot 2 is fully loaded, and slot 3's notes
    // are read before its image, so the error leaves slot 3 unflagged.
    pkg.Remove("VERTEXT_6030");
    auto s = std::make_unique<Slot_State>();
    try {
        Load_Package(*s, pkg.Package(), Unread());
        FAIL() << "no error";
    } catch (const Missing_Resource& e) {
        EXPECT_EQ(e.Name(), QStringLiteral("VerText_6030"));
    }
    EXPECT_TRUE(All_Flags(s->PMem_Store[2], true));
    EXPECT_TRUE(All_Flags(s->PMem_Store[3], false));
}

}  // namespace
