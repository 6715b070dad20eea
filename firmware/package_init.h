#pragma once
// Loading the firmware package into the processor slots, and what the window
// then shows.
//
// These functions change only the Slot_State they are given and return, as
// plain data, every caption, colour and list the window has to show. The
// window applies a Window_Update to its labels and does nothing else.

#include "firmware/package.h"
#include "firmware/slot_state.h"
#include "firmware/version_text.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace firmware {

inline constexpr const char* kUnknown_Product_Message = "Unknown Product!\rTerminating Program....";
// Exit code of the program when the package names a product the updater
// does not know (any other start-up ends with the event loop's code).
inline constexpr int kExit_Unknown_Product = 1;

// Fixed mailbox addresses of the secondary processors (not package words).
inline constexpr std::uint16_t kMemBlk_Slave = 23;
inline constexpr std::uint16_t kMemBlk_Offset_CPU2 = 26;
inline constexpr std::uint16_t kMemBlk_Offset_HMI = 16;

struct Coloured_Text {
    QString Text;
    TColor Colour = clSilver;
    bool operator==(const Coloured_Text&) const = default;
};

// Captions of CurrentVer1_Label .. CurrentVer3_Label (indexed by slot), which
// the new-version labels are coloured against.
using Slot_Texts = Per_Slot<QString>;

// What the window shows after a load. Only the members that hold a value
// change; everything else on the window stays as it is.
struct Window_Update {
    // Title panel: Model_Label's caption and its caption shadow.
    std::optional<QString> Model_Label;
    // Connect page: FW1_Label .. FW3_Label (index = slot).
    Per_Slot<std::optional<QString>> FW_Label;
    // Start page: NewVer1_Label .. NewVer3_Label, caption and font colour.
    Per_Slot<std::optional<Coloured_Text>> NewVer_Label;
    // Rev<n>_ListBox and RevNotes<n>_ListBox: both cleared, then one item per
    // line in order.
    Per_Slot<std::optional<QStringList>> Release_Notes;
    // TabSet1's tabs, replaced whole.
    std::optional<QStringList> Tabs;
    // Select TabSet1's first tab once the above is applied.
    bool Select_First_Tab = false;

    // Takes every member that `later` sets; later values win.
    void Merge(const Window_Update& later);
};

struct Init_Result {
    Window_Update Show;
    // The model number is not in the product table. Init_Mem: the package's
    // own CPU-1 model number is unknown, the program must end. Init_CPU1_Mem:
    // the model number given is unknown; nothing was changed.
    bool Unknown_Product = false;
};

// Loads slot `n` (1..3) from the package: zeroes its image, reads its words,
// sets Update_Flag, the range and (slots 2 and 3) the image, and returns the
// slot's captions and notes. Slot 1's image stays zero with all block flags as
// they were (false after start-up) until Init_CPU1_Mem. When the package's
// CPU-1 model number (New_KX_Number[1]) is not a product, it stops after
// reading the words and reports Unknown_Product.
// Throws Missing_Resource (a broken package); what was set before the
// missing resource keeps its new value. The image is zeroed first of all, but
// a missing image leaves the block flags as they were.
Init_Result Init_Mem(Slot_State& s, const Package& pkg, int n, const Slot_Texts& current_ver);

// Makes `kx`, the identified unit's CPU-1 model number, the CPU-1 target:
// New_KX_Number[1], KX_Number_Target, slot 1's image and all its block flags,
// and returns the new CPU-1, title, HMI and tab captions. The image is read
// first: when the package has none for `kx` it throws Missing_Resource and
// nothing changes. A `kx` outside the product table changes nothing and
// reports Unknown_Product.
Init_Result Init_CPU1_Mem(Slot_State& s, const Package& pkg, std::uint16_t kx,
                          const Slot_Texts& current_ver);

struct Startup_Result {
    // Apply to the window's labels (also when Fatal_Message is set).
    Window_Update Show;
    // Set when the package cannot serve: show it once in a warning box with an
    // OK button, then end the program with Exit_Code without entering the
    // event loop.
    std::optional<QString> Fatal_Message;
    int Exit_Code = 0;
};

// The window's start-up share of the package: reads MB_FW_SLAVE,
// MB_FW_OFFSET, MB_CTRL_SLAVE, MB_CTRL_OFFSET and EXT_PROC_REV, runs Init_Mem
// for slots 1, 2 and 3 (stopping at an unknown product) and sets the fixed
// mailbox addresses. Throws Missing_Resource.
Startup_Result Load_Package(Slot_State& s, const Package& pkg, const Slot_Texts& current_ver);

}  // namespace firmware
