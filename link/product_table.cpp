/*
 * Constant rows of the product variants the updater knows, each keyed by its model number KX, with
 * two look-ups over them. Callers first pass a model number a unit reports to Find_OV_Product,
 * which returns the row index or -1. They then pass that index to Check_OV_Manufacturer, which
 * tests the row's manufacturer code H against kOV_Manufacturer. Because the check takes -1 without
 * touching the table, its result can be used directly.
 */
#include "link/product_table.h"

namespace devlink {

// Display names are short and distinct per row: the product line of the
// manufacturer code and the model number.
const std::array<TProduct_Rec, kProduct_Count> Product_Table = {{
    // KX   L             D      N      H  U   M      T      B
    {6085, "CPU-2 6085",  true,  true,  0, 50, true,  true,  false},  // 0
    {6086, "CPU-2 6086",  true,  true,  1, 50, true,  true,  false},  // 1
    {6087, "CPU-2 6087",  true,  true,  3, 50, true,  true,  false},  // 2
    {6030, "HMI 6030",    true,  true,  0, 50, true,  false, false},  // 3
    {6040, "Aeris 6040",  true,  true,  0, 50, true,  true,  false},  // 4
    {6046, "Aeris 6046",  true,  true,  0, 50, true,  false, false},  // 5
    {6047, "Aeris 6047",  true,  true,  0, 50, true,  false, true },  // 6
    {6049, "Aeris 6049",  false, false, 0, 20, true,  false, false},  // 7
    {6050, "Aeris 6050",  false, true,  0, 50, true,  false, false},  // 8
    {6051, "Aeris 6051",  false, true,  0, 50, true,  true,  false},  // 9
    {6052, "Aeris 6052",  false, true,  0, 50, true,  false, true },  // 10
    {6053, "Aeris 6053",  true,  true,  0, 20, true,  false, false},  // 11
    {6054, "Aeris 6054",  false, true,  0, 20, true,  true,  false},  // 12
    {6055, "Aeris 6055",  true,  true,  0, 20, true,  true,  false},  // 13
    {6056, "Aeris 6056",  false, true,  0, 20, true,  false, true },  // 14
    {6057, "Aeris 6057",  true,  true,  0, 20, true,  false, true },  // 15
    {6071, "Borea 6071",  false, true,  1, 64, true,  false, false},  // 16
    {6072, "Borea 6072",  true,  true,  1, 64, true,  false, false},  // 17
    {6073, "Borea 6073",  false, true,  1, 64, true,  true,  false},  // 18
    {6074, "Borea 6074",  true,  true,  1, 64, true,  true,  false},  // 19
    {6075, "Borea 6075",  false, true,  1, 64, true,  false, true },  // 20
    {6076, "Borea 6076",  true,  true,  1, 64, true,  false, true },  // 21
    {6077, "Borea 6077",  false, false, 1, 20, true,  false, false},  // 22
    {6078, "Borea 6078",  true,  true,  1, 20, true,  false, false},  // 23
    {6079, "Borea 6079",  false, true,  1, 20, true,  true,  false},  // 24
    {6080, "Borea 6080",  true,  true,  1, 20, true,  true,  false},  // 25
    {6081, "Borea 6081",  false, true,  1, 20, true,  false, true },  // 26
    {6082, "Borea 6082",  true,  true,  1, 20, true,  false, true },  // 27
    {6084, "Aeris 6084",  false, false, 0, 20, true,  false, false},  // 28
    {6088, "Cirra 6088",  false, true,  2, 64, true,  false, false},  // 29
    {6089, "Cirra 6089",  true,  true,  2, 64, true,  false, false},  // 30
    {6090, "Cirra 6090",  false, true,  2, 64, true,  true,  false},  // 31
    {6091, "Cirra 6091",  true,  true,  2, 64, true,  true,  false},  // 32
    {6092, "Cirra 6092",  false, true,  2, 64, true,  false, true },  // 33
    {6093, "Cirra 6093",  true,  true,  2, 64, true,  false, true },  // 34
    {6094, "Cirra 6094",  false, false, 2, 20, true,  false, false},  // 35
    {6095, "Cirra 6095",  true,  true,  2, 20, true,  false, false},  // 36
    {6096, "Cirra 6096",  false, true,  2, 20, true,  true,  false},  // 37
    {6097, "Cirra 6097",  true,  true,  2, 20, true,  true,  false},  // 38
    {6098, "Cirra 6098",  false, true,  2, 20, true,  false, true },  // 39
    {6099, "Cirra 6099",  true,  true,  2, 20, true,  false, true },  // 40
    {6100, "Revive 6100", false, true,  3, 64, true,  false, false},  // 41
    {6101, "Revive 6101", true,  true,  3, 64, true,  false, false},  // 42
    {6102, "Revive 6102", false, true,  3, 64, true,  true,  false},  // 43
    {6103, "Revive 6103", true,  true,  3, 64, true,  true,  false},  // 44
    {6104, "Revive 6104", false, true,  3, 64, true,  false, true },  // 45
    {6105, "Revive 6105", true,  true,  3, 64, true,  false, true },  // 46
    {6106, "Revive 6106", false, false, 3, 20, true,  false, false},  // 47
    {6107, "Revive 6107", true,  true,  3, 20, true,  false, false},  // 48
    {6108, "Revive 6108", false, true,  3, 20, true,  true,  false},  // 49
    {6109, "Revive 6109", true,  true,  3, 20, true,  true,  false},  // 50
    {6110, "Revive 6110", false, true,  3, 20, true,  false, true },  // 51
    {6111, "Revive 6111", true,  true,  3, 20, true,  false, true },  // 52
}};

// Scans the rows in order and returns the index of the first whose KX matches, for example 6040
// gives 4 and 6103 gives 44. No two rows share a KX, so the first match is the only one. A number
// with no row, such as 6083, gives -1.
std::int32_t Find_OV_Product(std::int32_t kx)
{
    // The index is signed so that -1 can be returned, and it is cast only to index the array.
    for (std::int32_t i = 0; i < kProduct_Count; ++i)
        if (Product_Table[static_cast<std::size_t>(i)].KX == kx) return i;
    // Callers must not index the table with this result before checking it.
    return -1;
}

// Only rows whose H is 3 pass: row 2 (6087) and rows 41 to 52 (6100 to 6111).
bool Check_OV_Manufacturer(std::int32_t p_idx)
{
    // This range test keeps -1 from Find_OV_Product, or any out-of-range index, from reading past
    // the array.
    if (p_idx < 0 || p_idx >= kProduct_Count) return false;
    return Product_Table[static_cast<std::size_t>(p_idx)].H == kOV_Manufacturer;
}

}  // namespace devlink
