#pragma once
// The programming mailboxes through which CPU-1 lets the updater reach the
// secondary processors (CPU-2 and the HMI): where a processor's mailbox lies,
// the command and data blocks written into it, the image CRC the erase and
// start-programming commands carry, and what its two status words say.
// Pure functions; the exchanges that use them live in mailbox_programming.h.
//
// A mailbox is a run of holding registers of CPU-1's slave:
//   +0, +1         status words when read; written as 0 in every block
//   +2             command code, or the chunk offset of a data block
//   +3 .. last-1   command parameters then zeros, or the chunk's image bytes
//   last           block marker: 92 for a command, 166 for data

#include "firmware/pmem_rec.h"

#include <array>
#include <cstdint>
#include <span>

namespace firmware {

// Function code 104: the unit's mailbox write, laid out as function 16.
inline constexpr std::uint8_t kMailbox_Function = 104;

// The last register of a block tells CPU-1 what the block is.
inline constexpr std::uint16_t kMailbox_Marker_Command = 92;
inline constexpr std::uint16_t kMailbox_Marker_Data = 166;

// Command codes in register +2.
inline constexpr std::uint16_t kMailbox_Cmd_Boot_Enable = 5316;  // 0x14C4: start the processor's bootloader
inline constexpr std::uint16_t kMailbox_Cmd_Erase = 2934;        // 0x0B76: erase its program range
inline constexpr std::uint16_t kMailbox_Cmd_Start_Prog = 5072;   // 0x13D0: program the streamed image

// Reply time-outs in ticks of the serial component's 100 ms timer: starting a
// bootloader takes CPU-1 longer to acknowledge than the other blocks.
inline constexpr std::uint16_t kMailbox_Boot_Timeout = 30;
inline constexpr std::uint16_t kMailbox_Timeout = 15;  // erase, start, data blocks, status reads

// Command blocks and status reads are tried up to this many times; a data
// block ends the transfer after this many consecutive failures.
inline constexpr int kMailbox_Attempts = 5;

// CPU-1 firmware from v2.16 serves 16-register mailboxes (24-byte chunks);
// older firmware, or a version not known (0), serves 10 registers (12 bytes).
inline constexpr std::uint16_t kMailbox_Long_Form_Version = 216;
inline constexpr std::uint16_t kMailbox_Short_Size = 10;
inline constexpr std::uint16_t kMailbox_Long_Size = 16;
inline constexpr std::uint16_t kMailbox_Max_Size = kMailbox_Long_Size;
inline constexpr std::uint32_t kMailbox_Short_Chunk = 12;
inline constexpr std::uint32_t kMailbox_Long_Chunk = 24;
// In the long form CPU-2's mailbox starts 6 registers further on (the HMI's
// does not move).
inline constexpr std::uint16_t kMailbox_CPU2_Long_Shift = 6;

// Status word 0 flags.
inline constexpr std::uint16_t kMailbox_Status_Done = 0x8000;     // the operation has completed
inline constexpr std::uint16_t kMailbox_Status_Corrupt = 0x4000;  // the image failed its check

struct Mailbox_Location {
    std::uint8_t Slave = 0;
    std::uint16_t First = 0;  // first register
    std::uint16_t Size = 0;   // 10 or 16 registers

    // Image bytes per data block: two per register between +3 and the marker.
    std::uint32_t Chunk() const { return 2u * (Size - 4u); }
};

// The mailbox of slot `n` (2 or 3) whose configured slave and first register
// are `slave` and `offset`, with CPU-1 running `cpu1_version` (hundredths).
// The caller checks the slot number.
Mailbox_Location Mailbox_At(int n, std::uint16_t slave, std::uint16_t offset, std::uint16_t cpu1_version);

// The registers of one block; the first Size entries are sent.
struct Mailbox_Block {
    std::array<std::uint16_t, kMailbox_Max_Size> Regs{};
    std::uint16_t Size = 0;

    std::span<const std::uint16_t> Values() const { return std::span(Regs).first(Size); }
};

enum class Mailbox_Command { Boot_Enable, Erase, Start_Prog };

// The register +2 code and the reply time-out of a command.
std::uint16_t Command_Code(Mailbox_Command cmd);
std::uint16_t Command_Timeout(Mailbox_Command cmd);

// A command block of `size` registers (10 or 16): 0, 0, the code, then
//   enter boot mode:            model, zeros
//   erase / start programming:  image CRC register, model, zeros
// and the command marker. `model` is the package's model number for the slot.
Mailbox_Block Command_Block(std::uint16_t size, Mailbox_Command cmd, std::uint16_t model, std::uint16_t image_crc);

// Data block k (from 0) of the image: 0, 0, the chunk offset (k x chunk,
// modulo 65536), the chunk's bytes two to a register with the lower address
// in the high byte, and the data marker. Bytes past the image read as 0.
Mailbox_Block Data_Block(std::uint16_t size, const TPMem_Rec& m, std::uint32_t k);

// The value of the image CRC register: the Modbus CRC-16 over
// Image[Prog_Mem_Start .. Max_Prog_Addr] with its two bytes exchanged, so the
// CRC goes out low byte first as in a frame. 0xFFFF for an empty range.
std::uint16_t Image_CRC_Register(const TPMem_Rec& m);

enum class Mailbox_Status {
    None,         // both words 0: nothing to report yet, read again
    Complete,     // word 0 bit 15
    Corrupt,      // bit 15 clear, bit 14 set: the operation failed
    In_Progress,  // anything else; word 1 is the address reached
};

Mailbox_Status Decode_Status(std::uint16_t word0, std::uint16_t word1);

// The percentage an operation in progress has reached: 0 while word 1 is
// below Prog_Mem_Start, else its distance into the range x 100 div the range
// length. Never above 100, also for an address past the range; 100 for an
// empty range (there is nothing left to do).
std::uint32_t Status_Progress(const TPMem_Rec& m, std::uint16_t word1);

}  // namespace firmware
