/*
 * Decides, from what the unit reported and what the package carries, which of the three slots get
 * programmed, which get a "not upgradeable" mark, whether "Load Firmware" shows and how each
 * version column reads. Check_CPU1 separately gates the run on CPU-1 alone.
 */
#include "app/window/version_overview.h"

#include "firmware/version_text.h"

namespace overview {

Update_Decision Refresh_Update_Flags(const Unit_Versions& v)
{
    Update_Decision d;
    for (int i = 1; i <= 3; ++i) {
        bool flag = false;
        // A slot that reported neither model nor version keeps a false flag here; only Update_All
        // can set it.
        if (v.KX_Number[i] != 0 || v.FW_Version[i] != 0) {
            if (v.KX_Number[i] != v.New_KX_Number[i])
                flag = i != 1;  // another model: a secondary is reprogrammed, CPU-1 never
            else
                flag = v.FW_Version[i] < v.New_FW_Version[i];
            // A secondary running its bootloader is reprogrammed whatever its versions say.
            if (i != 1 && v.KX_Number[i] == Bootloader_Model) flag = true;
        }
        // Update_All forces the flag, but the gates below still clear it.
        if (v.Update_All) flag = true;
        d.Update_Flag[i] = flag;
    }
    if (!v.Has_HMI) d.Update_Flag[3] = false;

    // An unreported CPU-2 is marked too: version 0 is below 100 and model 0 is not the bootloader.
    if (!(v.FW_Version[2] >= Min_CPU2_Version || v.KX_Number[2] == Bootloader_Model)) {
        d.Update_Flag[2] = false;
        d.CPU2_Marked = true;
    }
    if (!(v.FW_Version[3] >= Min_HMI_Version || v.KX_Number[3] == Bootloader_Model)) {
        d.Update_Flag[3] = false;
        d.HMI_Marked = true;
    }
    // An unreported CPU-1 (0) does not block; a known one below v2.00, say 150, clears all three
    // flags, so Load_Visible ends false.
    if (v.FW_Version[1] != 0 && v.FW_Version[1] < Min_CPU1_Version)
        d.Update_Flag[1] = d.Update_Flag[2] = d.Update_Flag[3] = false;

    d.Load_Visible = d.Update_Flag[1] || d.Update_Flag[2] || d.Update_Flag[3];
    return d;
}

QString Current_Version_Caption(std::uint16_t model, std::uint16_t version)
{
    // The version in the one text form every label uses, so that the two
    // columns compare as equal text when the unit runs the package version.
    return QString::asprintf("KX%.4d", static_cast<int>(model)) + firmware::Version_Text(version);
}

Version_Label Version_Label_For(const Unit_Versions& v, int slot, bool updateFlag)
{
    Version_Label l{QString(), Silver, Silver, false};
    if (v.KX_Number[slot] == 0 && v.FW_Version[slot] == 0) {
        l.Caption = QStringLiteral("Unknown");
    } else {
        l.Caption = Current_Version_Caption(v.KX_Number[slot], v.FW_Version[slot]);
        // Flagged: the current version is neutral and the upgrade red; not flagged: the current
        // version shows lime.
        l.Current = updateFlag ? Silver : Lime;
        l.Upgrade = updateFlag ? Red : Silver;
    }
    // This overrides even a known caption, and its Clear_HMI_Mark lets Update_Version_Labels undo
    // an HMI mark set by Refresh_Update_Flags.
    if (slot == 3 && !v.Has_HMI) {
        l.Caption = QStringLiteral("N/A");
        l.Current = l.Upgrade = Silver;
        l.Clear_HMI_Mark = true;
    }
    return l;
}

CPU1_Gate Check_CPU1(const Unit_Versions& v)
{
    // The model is checked before the age, so a mismatched old unit reports Product_Mismatch.
    if (v.KX_Number[1] != v.New_KX_Number[1]) return CPU1_Gate::Product_Mismatch;
    if (v.FW_Version[1] != 0 && v.FW_Version[1] < Min_CPU1_Version) return CPU1_Gate::Too_Old;
    return CPU1_Gate::Pass;
}

}  // namespace overview
