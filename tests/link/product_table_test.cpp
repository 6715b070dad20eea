/*
 * Checks the product table and its two look-ups against fixed cases: Find_OV_Product maps a model
 * number to its row index or -1, and Check_OV_Manufacturer accepts a row index only when that row
 * belongs to the accepted set. Further tests walk the whole table for duplicates and compare
 * selected rows column by column, so a row that is inserted, dropped or shifted shows up in
 * several of them.
 */
#include "link/product_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

namespace {

using devlink::Check_OV_Manufacturer;
using devlink::Find_OV_Product;
using devlink::Product_Table;

TEST(ProductTable, FindReturnsTheRowOfAModelNumberOrMinusOne)
{
    struct Case {
        std::int32_t kx;
        std::int32_t row;
    };
    const Case cases[] = {
        {6085, 0},  {6087, 2},  {6030, 3}, {6100, 41}, {6103, 44}, {6111, 52},
        {0, -1},    {-1, -1},   {6063, -1},  // 6063: a secondary bootloader, no product
        {6083, -1}, {6112, -1}, {6100 + 65536, -1},
    };
    // 6100 + 65536 is 71636, and its -1 shows the look-up compares the whole value, not only its
    // low 16 bits.
    for (const auto& c : cases) EXPECT_EQ(Find_OV_Product(c.kx), c.row) << c.kx;
}

TEST(ProductTable, OnlyRowsOfManufacturerThreeAreAccepted)
{
    struct Case {
        std::int32_t idx;
        bool accepted;
    };
    const Case cases[] = {
        {2, true},   {41, true},  {52, true},   // 6087, 6100, 6111
        {3, false},  {0, false},  {1, false},   // codes 0 and 1
        {29, false}, {40, false},               // code 2
        {-1, false}, {-2, false}, {53, false}, {1000, false}, {INT32_MIN, false},
    };
    // Negative indices, 53, 1000 and INT32_MIN are rejected rather than read, so the check bounds
    // the index on both sides.
    for (const auto& c : cases) EXPECT_EQ(Check_OV_Manufacturer(c.idx), c.accepted) << c.idx;
}

TEST(ProductTable, RowsAreDistinctAndTheAcceptedSetIsTheRevivePlusCPU2)
{
    std::set<std::int32_t> kxs;
    std::set<std::string_view> names;
    std::set<std::int32_t> accepted;
    for (const auto& row : Product_Table) {
        kxs.insert(row.KX);
        EXPECT_FALSE(row.L.empty()) << row.KX;
        names.insert(row.L);
        if (row.H == 3) accepted.insert(row.KX);  // the accepted HVAC manufacturer
    }
    // Set sizes equal to the table size prove that no model number and no name appears twice.
    EXPECT_EQ(kxs.size(), Product_Table.size());
    EXPECT_EQ(names.size(), Product_Table.size());
    const std::set<std::int32_t> expected = {6087, 6100, 6101, 6102, 6103, 6104, 6105,
                                             6106, 6107, 6108, 6109, 6110, 6111};
    // The accepted set is exactly 6087 plus the run 6100 to 6111, so any row added or changed with
    // H of 3 breaks this.
    EXPECT_EQ(accepted, expected);
}

TEST(ProductTable, SpotRowsCarryEveryColumn)
{
    // Rows whose flags differ from their neighbours; a shifted column or row
    // shows up here.
    struct Case {
        int row;
        std::int32_t kx;
        bool d, n;
        std::int32_t h, u;
        bool m, t, b;
    };
    const Case cases[] = {
        {3, 6030, true, true, 0, 50, true, false, false},
        {7, 6049, false, false, 0, 20, true, false, false},
        {28, 6084, false, false, 0, 20, true, false, false},
        {44, 6103, true, true, 3, 64, true, true, false},
        {45, 6104, false, true, 3, 64, true, false, true},
        {47, 6106, false, false, 3, 20, true, false, false},
        {52, 6111, true, true, 3, 20, true, false, true},
    };
    for (const auto& c : cases) {
        // Each row listed here must lie inside the table, because this indexing is not checked.
        const auto& r = Product_Table[static_cast<std::size_t>(c.row)];
        EXPECT_EQ(r.KX, c.kx) << c.row;
        EXPECT_EQ(r.D, c.d) << c.row;
        EXPECT_EQ(r.N, c.n) << c.row;
        EXPECT_EQ(r.H, c.h) << c.row;
        EXPECT_EQ(r.U, c.u) << c.row;
        EXPECT_EQ(r.M, c.m) << c.row;
        EXPECT_EQ(r.T, c.t) << c.row;
        EXPECT_EQ(r.B, c.b) << c.row;
    }
}

}  // namespace
