#pragma once
// Talking to CPU-1's serial bootloader over the serial component: the
// identity reads, erasing and writing program memory, leaving boot mode and
// the reset. Time-outs count ticks of the component's 100 ms reply timer.

#include "firmware/slot_state.h"
#include "platform/progress_list.h"

#include <cstdint>
#include <span>

namespace comms {
class TKbrnComms;
}

namespace firmware {

// Bootloader commands and their reply time-outs.
inline constexpr std::uint8_t BL_Cmd_Model = 0;       // count 2: model number; count 0: reset
inline constexpr std::uint8_t BL_Cmd_Write = 2;       // one 128-byte block
inline constexpr std::uint8_t BL_Cmd_Erase = 3;       // one 512-byte block
inline constexpr std::uint8_t BL_Cmd_Boot_Off = 5;    // boot mode off at the next reset
inline constexpr std::uint8_t BL_Cmd_Identity = 8;    // bootloader model and version
inline constexpr std::uint16_t BL_Identity_Timeout = 10;
inline constexpr std::uint16_t BL_Program_Timeout = 30;

// Failure values of the identity reads: anything above 0xFFFF is no reply.
inline constexpr std::uint32_t BL_No_Model = 0xFFFF0000u;
inline constexpr std::uint32_t BL_No_Identity = 0xFFFFFFFFu;

// One transaction: sends command, count and data, waits for a reply and
// copies `reply.size()` data bytes out of it. Result: 1 a valid reply, -1 a
// reply whose checksum fails, otherwise the component's wait result (0 no
// complete reply in time; -1/-2 the port is not open or was closed). -1 also
// when another exchange holds the component (nothing is sent).
int BL_ReadData(comms::TKbrnComms* cport, std::uint8_t command, std::uint8_t count,
                std::span<const std::uint8_t> data, std::uint16_t timeout, std::span<std::uint8_t> reply);

// The CPU-1 model number the bootloader reports, or BL_No_Model.
std::uint32_t Get_Firmware_Ver(comms::TKbrnComms* cport);
// Bootloader model (high 16 bits) and version in hundredths (low 16 bits),
// or BL_No_Identity.
std::uint32_t Get_BootLoader_Ver(comms::TKbrnComms* cport);

// Erases slot n's program range in 512-byte blocks, showing progress on the
// last line of `progress`; true when every block was acknowledged.
bool Erase_Program_Memory(comms::TKbrnComms* cport, const Slot_State& s, int n, platform::Progress_List* progress);
// Writes every flagged 128-byte block of slot n's range; true when every
// block was acknowledged (also when none is flagged).
bool Send_Program_Data(comms::TKbrnComms* cport, const Slot_State& s, int n, platform::Progress_List* progress);
void Disable_Boot_Mode(comms::TKbrnComms* cport);
void Reset_Unit(comms::TKbrnComms* cport);

}  // namespace firmware
