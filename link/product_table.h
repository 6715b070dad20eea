#pragma once
// The product variants the updater knows, keyed by the model number a unit
// reports. Constant data compiled into the updater.

#include <array>
#include <cstdint>
#include <string_view>

namespace devlink {

struct TProduct_Rec {
    std::int32_t KX;     // model number, the lookup key
    std::string_view L;  // display name on the title and the Connect page
    bool D;              // the product has an HMI (display) processor
    bool N;              // not consulted by the updater
    std::int32_t H;      // HVAC-manufacturer code 0..3
    std::int32_t U;      // 20, 50 or 64; not consulted
    bool M;              // not consulted
    bool T;              // not consulted
    bool B;              // not consulted
};

inline constexpr int kProduct_Count = 53;

// The manufacturer code of the HVAC make this updater serves; units of any
// other code are refused.
inline constexpr std::int32_t kOV_Manufacturer = 3;

// Rows 0..3 are the secondary processors' own products (CPU-2 boards and the
// HMI); the others are the CPU-1 variants, grouped by manufacturer code.
extern const std::array<TProduct_Rec, kProduct_Count> Product_Table;

// Index of the first row whose KX is `kx`, or -1 when no row has it.
std::int32_t Find_OV_Product(std::int32_t kx);

// True when `p_idx` is a row of the table (0..52) of the served manufacturer.
// Any other index, -1 included, gives false without touching the table.
bool Check_OV_Manufacturer(std::int32_t p_idx);

}  // namespace devlink
