/*
 * Loads the package into Slot_State at start-up and works out the window texts that go with it,
 * returning them as data rather than applying them. Load_Package reads the link words, then runs
 * Init_Mem for slots 1 to 3 in turn, merging each slot's Window_Update into one, and stops at the
 * first unknown product. Init_CPU1_Mem retargets slot 1 to a chosen model, reading that model's
 * image before it changes anything. Missing resources surface as Missing_Resource thrown out of
 * these calls.
 */
#include "firmware/package_init.h"

#include "firmware/memory_image.h"
#include "firmware/release_notes.h"
#include "link/product_table.h"

namespace firmware {
namespace {

const QString kTitle_Product = QStringLiteral("Revive");
const QString kNot_Applicable = QStringLiteral("N/A");

QStringList Tabs(bool with_hmi)
{
    // CPU-1 and CPU-2 always; HMI is added only when asked for.
    QStringList tabs{QStringLiteral("CPU-1"), QStringLiteral("CPU-2")};
    if (with_hmi) tabs << QStringLiteral("HMI");
    return tabs;
}

// Product name of a model number for the labels. The package's CPU-2 and HMI
// model numbers are always products; should one not be, the label names the
// model number instead.
QString Product_Name(std::uint16_t kx)
{
    const std::int32_t row = devlink::Find_OV_Product(kx);
    // Example: model 6106 missing from the table gives "KX6106".
    if (row < 0) return QStringLiteral("KX") + QString::number(kx);
    const auto name = devlink::Product_Table[static_cast<std::size_t>(row)].L;
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QString Slot_Word(const char* prefix, int n)
{
    // Example: ("PROC_NUM_", 2) gives "PROC_NUM_2".
    return QString::fromLatin1(prefix) + QString::number(n);
}

Coloured_Text New_Version_Label(std::uint16_t kx, std::uint16_t version, const QString& current)
{
    // The colour is chosen by comparing the new version's text with the version currently shown
    // for the slot.
    const QString text = New_Version_Text(kx, version);
    return {text, New_Version_Colour(text, current)};
}

QStringList Notes(const Package& pkg, const QString& name)
{
    // Notes are a few hundred bytes; the bound only keeps a broken package
    // from filling the memory.
    constexpr qint64 kMax_Notes = 1 << 20;
    return Release_Note_Lines(pkg.Read(name, kMax_Notes));
}

}  // namespace

void Window_Update::Merge(const Window_Update& later)
{
    // A field of `later` that tests false leaves ours, so one slot's update cannot erase labels
    // set by an earlier slot.
    auto take = [](auto& mine, const auto& theirs) {
        if (theirs) mine = theirs;
    };
    take(Model_Label, later.Model_Label);
    for (std::size_t i = 0; i < FW_Label.size(); ++i) {
        take(FW_Label[i], later.FW_Label[i]);
        take(NewVer_Label[i], later.NewVer_Label[i]);
        take(Release_Notes[i], later.Release_Notes[i]);
    }
    take(Tabs, later.Tabs);
    // Once any slot asks for the first tab it stays asked; CPU-2's false does not clear it.
    Select_First_Tab = Select_First_Tab || later.Select_First_Tab;
}

Init_Result Init_Mem(Slot_State& s, const Package& pkg, int n, const Slot_Texts& current_ver)
{
    Check_Slot(n);
    const auto slot = static_cast<std::size_t>(n);
    TPMem_Rec& mem = s.PMem_Store[slot];
    Init_Result result;
    Window_Update& show = result.Show;

    // Zeroed even when the product check below ends the call early.
    mem.Image.fill(0);
    // These three words are stored for every slot before the product check; any of the reads may
    // throw Missing_Resource.
    s.Processor_Number[slot] = Load_Resource_Word(pkg, Slot_Word("PROC_NUM_", n));
    s.New_KX_Number[slot] = Load_Resource_Word(pkg, Slot_Word("KX_NUM_", n));
    s.New_FW_Version[slot] = Load_Resource_Word(pkg, Slot_Word("FW_VER_", n));

    // A package built for a CPU-1 product this updater does not know cannot
    // be matched against any unit.
    if (devlink::Find_OV_Product(s.New_KX_Number[kCPU1]) < 0) {
        // The check always uses slot 1's model number, so every slot call fails alike;
        // Update_Flag, Prog_Mem_Start and the labels stay untouched.
        result.Unknown_Product = true;
        return result;
    }

    mem.Update_Flag = true;
    mem.Prog_Mem_Start = Load_Resource_Word(pkg, Slot_Word("PROG_MEM_START_", n));

    const std::uint16_t kx = s.New_KX_Number[slot];
    const std::uint16_t version = s.New_FW_Version[slot];
    // Slot 1 sets the model title and the target model, clears its firmware label and reads
    // VerText_CPU1; its image is stored by Init_CPU1_Mem instead.
    if (n == kCPU1) {
        show.Model_Label = kTitle_Product + Version_Text(version) + Revision_Letter(s.Ext_Proc_Rev);
        show.FW_Label[slot] = QString();
        s.KX_Number_Target = kx;
        show.NewVer_Label[slot] = New_Version_Label(kx, version, current_ver[slot]);
        show.Release_Notes[slot] = Notes(pkg, QStringLiteral("VerText_CPU1"));
    } else {
        show.FW_Label[slot] = Product_Name(kx) + Version_Text(version);
        show.NewVer_Label[slot] = New_Version_Label(kx, version, current_ver[slot]);
        // Only the HMI slot adds the HMI tab and asks for the first tab to be selected.
        if (n == kHMI) show.Tabs = Tabs(true);
        // Notes are looked up by model number, e.g. "VerText_6087".
        show.Release_Notes[slot] = Notes(pkg, QStringLiteral("VerText_") + QString::number(kx));
        show.Select_First_Tab = n == kHMI;
    }

    // Needs the Processor_Number stored above.
    Set_Max_Prog_Addr(s, n);
    // Images for slots 2 and 3 are named by slot number, hence -1.
    if (n != kCPU1) Load_Binary_File(s, pkg, n, -1);
    return result;
}

Init_Result Init_CPU1_Mem(Slot_State& s, const Package& pkg, std::uint16_t kx,
                          const Slot_Texts& current_ver)
{
    Init_Result result;
    const std::int32_t row = devlink::Find_OV_Product(kx);
    // An unknown model changes nothing and sets no texts.
    if (row < 0) {
        result.Unknown_Product = true;
        return result;
    }
    // Read before anything changes: a model without an image in the package
    // must not become the target while slot 1 still holds another model's
    // image.
    const QByteArray image = Read_Image(pkg, kCPU1, kx);

    Window_Update& show = result.Show;
    // The package's FW_VER_1 version, read earlier by Init_Mem, stays; only the model changes.
    s.New_KX_Number[kCPU1] = kx;
    s.KX_Number_Target = kx;
    const std::uint16_t version = s.New_FW_Version[kCPU1];
    show.NewVer_Label[kCPU1] = New_Version_Label(kx, version, current_ver[kCPU1]);
    show.Model_Label = Product_Name(kx) + Version_Text(version) + Revision_Letter(s.Ext_Proc_Rev);

    // This row field decides both the tab list and whether the HMI label shows the package's HMI
    // version or a silver N/A.
    const bool has_hmi = devlink::Product_Table[static_cast<std::size_t>(row)].D;
    show.Tabs = Tabs(has_hmi);
    if (has_hmi)
        show.NewVer_Label[kHMI] =
            New_Version_Label(s.New_KX_Number[kHMI], s.New_FW_Version[kHMI], current_ver[kHMI]);
    else
        show.NewVer_Label[kHMI] = Coloured_Text{kNot_Applicable, clSilver};

    // Stored last, from the bytes read before any state changed.
    Store_Image(s.PMem_Store[kCPU1], image);
    return result;
}

Startup_Result Load_Package(Slot_State& s, const Package& pkg, const Slot_Texts& current_ver)
{
    // Read before any slot; each read may throw Missing_Resource, ending start-up before the
    // slots.
    s.MB_FW_Slv = Load_Resource_Word(pkg, QStringLiteral("MB_FW_SLAVE"));
    s.MB_FW_Off = Load_Resource_Word(pkg, QStringLiteral("MB_FW_OFFSET"));
    s.MB_CTRL_Slv = Load_Resource_Word(pkg, QStringLiteral("MB_CTRL_SLAVE"));
    s.MB_CTRL_Off = Load_Resource_Word(pkg, QStringLiteral("MB_CTRL_OFFSET"));
    s.Ext_Proc_Rev = Load_Resource_Word(pkg, QStringLiteral("EXT_PROC_REV"));

    Startup_Result result;
    for (int n = kCPU1; n <= kHMI; ++n) {
        const Init_Result slot = Init_Mem(s, pkg, n, current_ver);
        // Merged even for an unknown product, so the texts of earlier slots are kept in the
        // result.
        result.Show.Merge(slot.Show);
        // Once is enough: the program ends before any further slot matters.
        if (slot.Unknown_Product) {
            result.Fatal_Message = QString::fromLatin1(kUnknown_Product_Message);
            result.Exit_Code = kExit_Unknown_Product;
            return result;
        }
    }
    // Set only after all three slots passed; an unknown product returns before the mailbox
    // locations change.
    s.MB_MemBlk_Slv[kCPU2] = kMemBlk_Slave;
    s.MB_MemBlk_Off[kCPU2] = kMemBlk_Offset_CPU2;
    s.MB_MemBlk_Slv[kHMI] = kMemBlk_Slave;
    s.MB_MemBlk_Off[kHMI] = kMemBlk_Offset_HMI;
    return result;
}

}  // namespace firmware
