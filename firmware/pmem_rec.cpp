/*
 * Sizes a processor's program range in bytes and blocks and turns block counts into a progress
 * percentage.
 */
#include "firmware/pmem_rec.h"

#include <algorithm>

namespace firmware {

std::uint32_t Prog_Range_Length(const TPMem_Rec& m)
{
    // E.g. start 0x1000, top 0x1FFFF: the top is cut to 0xFFFF, giving 0xF000 bytes.
    const std::uint32_t last = std::min(m.Max_Prog_Addr, kImage_Size - 1);
    if (last < m.Prog_Mem_Start) return 0;
    return last - m.Prog_Mem_Start + 1;
}

std::uint32_t Prog_Range_Blocks(const TPMem_Rec& m, std::uint32_t block_size)
{
    if (block_size == 0) return 0;
    return Prog_Range_Length(m) / block_size;
}

int Progress_Percent(std::uint32_t done, std::uint32_t total)
{
    if (total == 0) return 100;
    return static_cast<int>(std::min<std::uint32_t>(done, total) * 100u / total);
}

}  // namespace firmware
