#pragma once
// One processor's memory image and program range.

#include <array>
#include <cstdint>

namespace firmware {

// Every processor of the unit has a 16-bit program address space.
inline constexpr std::uint32_t kImage_Size = 0x10000;
// The CPU-1 bootloader writes program memory in blocks of 128 bytes ...
inline constexpr std::uint32_t kWrite_Block_Size = 128;
// ... and erases it in blocks of 512 bytes.
inline constexpr std::uint32_t kErase_Block_Size = 512;
inline constexpr std::uint32_t kBlock_Count = kImage_Size / kWrite_Block_Size;

struct TPMem_Rec {
    // The processor is to be programmed by the next upgrade.
    bool Update_Flag = false;
    // First address that is erased and programmed; what lies below it (the
    // processor's own bootloader) never leaves the updater.
    std::uint32_t Prog_Mem_Start = 0;
    // Highest program address of the processor type; 0 until known.
    std::uint32_t Max_Prog_Addr = 0;
    // Block k covers Image[128k .. 128k+127]; true = sent to the bootloader.
    std::array<bool, kBlock_Count> Block_Flags{};
    // Indexed by program-memory address.
    std::array<std::uint8_t, kImage_Size> Image{};
};

// Bytes in Prog_Mem_Start .. Max_Prog_Addr. 0 when the range is inverted
// (Max_Prog_Addr below Prog_Mem_Start, e.g. an unknown processor type), so an
// unsigned wrap never turns into millions of blocks. The end is bounded by
// the image, so the range never reaches past Image.
std::uint32_t Prog_Range_Length(const TPMem_Rec& m);

// Whole blocks of `block_size` bytes in the range (Prog_Range_Length div
// block_size): the number of erase requests for kErase_Block_Size, of write
// blocks for kWrite_Block_Size, of mailbox chunks for 12 or 24. 0 for an
// empty range or a block size of 0.
std::uint32_t Prog_Range_Blocks(const TPMem_Rec& m, std::uint32_t block_size);

// The percentage `done` of `total` blocks as the progress bar shows it; a
// total of 0 (a range shorter than one block) shows 100.
int Progress_Percent(std::uint32_t done, std::uint32_t total);

}  // namespace firmware
