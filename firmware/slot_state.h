#pragma once
// The main window's per-processor fields and the package words it keeps.
//
// Processor slots: 1 = CPU-1, 2 = CPU-2, 3 = HMI. Every per-slot array is
// indexed by the slot; element 0 is unused.

#include "firmware/pmem_rec.h"

#include <array>
#include <cstdint>

namespace firmware {

inline constexpr int kCPU1 = 1;
inline constexpr int kCPU2 = 2;
inline constexpr int kHMI = 3;

template <typename T>
using Per_Slot = std::array<T, 4>;

struct Slot_State {
    // Memory image and program range of each processor.
    Per_Slot<TPMem_Rec> PMem_Store{};
    // Package revision index (EXT_PROC_REV); 2 and up add a letter to the title.
    std::uint16_t Ext_Proc_Rev = 0;
    // Processor type number per slot (PROC_NUM_n); gives Max_Prog_Addr.
    Per_Slot<std::uint16_t> Processor_Number{};
    // Model number each processor reports; 0 = unknown.
    Per_Slot<std::uint16_t> KX_Number{};
    // Model number the CPU-1 bootloader must report before it is programmed.
    std::uint16_t KX_Number_Target = 0;
    // Firmware version each processor reports, hundredths; 0 = unknown.
    Per_Slot<std::uint16_t> FW_Version{};
    // Model number and version (hundredths) of the package's image per slot.
    Per_Slot<std::uint16_t> New_KX_Number{};
    Per_Slot<std::uint16_t> New_FW_Version{};
    // Slave and first register of the firmware-identity registers.
    std::uint16_t MB_FW_Slv = 0;
    std::uint16_t MB_FW_Off = 0;
    // Slave and register of CPU-1's control register.
    std::uint16_t MB_CTRL_Slv = 0;
    std::uint16_t MB_CTRL_Off = 0;
    // Slave and first register of the programming mailbox of CPU-2 and the
    // HMI; CPU-1 has none and keeps 0.
    Per_Slot<std::uint16_t> MB_MemBlk_Slv{};
    Per_Slot<std::uint16_t> MB_MemBlk_Off{};
};

}  // namespace firmware
