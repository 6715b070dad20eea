#pragma once
// The decisions of the Start page: which processors are to be programmed,
// which carry a "cannot be upgraded" mark, whether "Load Firmware" shows,
// and what the version columns read in which colour. Pure functions over
// what the unit reported and what the package carries; the window shows
// their results.

#include <QColor>
#include <QString>

#include <array>
#include <cstdint>

namespace overview {

// Slots 1..3 (1 = CPU-1, 2 = CPU-2, 3 = HMI); index 0 unused.
template <typename T>
using Slots = std::array<T, 4>;

inline constexpr std::uint16_t Min_CPU1_Version = 200;  // v2.00: below it nothing is programmed
inline constexpr std::uint16_t Min_CPU2_Version = 100;  // v1.00
inline constexpr std::uint16_t Min_HMI_Version = 105;   // v1.05
inline constexpr std::uint16_t Bootloader_Model = 6063; // a CPU-2/HMI running its bootloader

inline const QColor Silver{192, 192, 192};  // 12632256: neutral
inline const QColor Lime{0, 255, 0};        // 65280: current and needs no upgrade
inline const QColor Red{255, 0, 0};         // 255: the version that will be installed

struct Unit_Versions {
    Slots<std::uint16_t> KX_Number{};       // reported model; 0 = unknown
    Slots<std::uint16_t> FW_Version{};      // reported version in hundredths; 0 = unknown
    Slots<std::uint16_t> New_KX_Number{};   // the package's model per slot
    Slots<std::uint16_t> New_FW_Version{};  // the package's version per slot
    bool Has_HMI = true;                    // the product row's D column
    bool Update_All = false;                // the "ALL" mode
};

struct Update_Decision {
    Slots<bool> Update_Flag{};
    bool CPU2_Marked = false;  // "Current firmware is not upgradeable"
    bool HMI_Marked = false;
    bool Load_Visible = false;
};

Update_Decision Refresh_Update_Flags(const Unit_Versions& v);

struct Version_Label {
    QString Caption;      // the current-version caption
    QColor Current;       // colour of the current-version label
    QColor Upgrade;       // colour of the upgrade-version label
    bool Clear_HMI_Mark;  // a product without HMI: its mark is cleared
};

// The current-version caption and both colours of slot i from its flag.
Version_Label Version_Label_For(const Unit_Versions& v, int slot, bool updateFlag);

// "KX6100 v2.30": the model at least four digits, the version in hundredths.
QString Current_Version_Caption(std::uint16_t model, std::uint16_t version);

enum class CPU1_Gate { Pass, Product_Mismatch, Too_Old };
CPU1_Gate Check_CPU1(const Unit_Versions& v);

}  // namespace overview
