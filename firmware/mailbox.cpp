/*
 * Builds the register blocks written into a secondary processor's mailbox and interprets its
 * status words, holding no state of its own. Mailbox_At picks the short or long form from CPU-1's
 * version, and its Size is what callers hand to Command_Block and Data_Block. Image_CRC_Register
 * supplies the CRC parameter of the erase and start-programming blocks. Decode_Status and
 * Status_Progress turn the two words of a status read into a state and a percentage for the bar.
 */
#include "firmware/mailbox.h"

#include "firmware/slot_state.h"
#include "link/modbus_frames.h"

#include <algorithm>

namespace firmware {
namespace {

// A size outside the two forms is clamped to them, so that a block never
// reaches outside its registers.
std::uint16_t Block_Size(std::uint16_t size)
{
    // Keeps Regs[Size - 1] inside the 16-entry array and Size - 4 at least 6: a size of 0 becomes
    // 10 and one of 40 becomes 16.
    return std::clamp(size, kMailbox_Short_Size, kMailbox_Long_Size);
}

}  // namespace

Mailbox_Location Mailbox_At(int n, std::uint16_t slave, std::uint16_t offset, std::uint16_t cpu1_version)
{
    // Example: version 215, or 0 when unknown, gives 10 registers at `offset`; version 216 for
    // CPU-2 with offset 100 gives 16 registers from 106, while the HMI keeps 100.
    const bool long_form = cpu1_version >= kMailbox_Long_Form_Version;
    Mailbox_Location at;
    at.Slave = static_cast<std::uint8_t>(slave);
    at.First = offset;
    if (long_form && n == kCPU2) at.First = static_cast<std::uint16_t>(offset + kMailbox_CPU2_Long_Shift);
    at.Size = long_form ? kMailbox_Long_Size : kMailbox_Short_Size;
    return at;
}

std::uint16_t Command_Code(Mailbox_Command cmd)
{
    switch (cmd) {
    case Mailbox_Command::Boot_Enable: return kMailbox_Cmd_Boot_Enable;
    case Mailbox_Command::Erase: return kMailbox_Cmd_Erase;
    case Mailbox_Command::Start_Prog: return kMailbox_Cmd_Start_Prog;
    }
    // Reached only for a value outside the three enumerators.
    return 0;
}

std::uint16_t Command_Timeout(Mailbox_Command cmd)
{
    // 30 ticks (3 s) for entering boot mode, 15 ticks (1.5 s) for every other command.
    return cmd == Mailbox_Command::Boot_Enable ? kMailbox_Boot_Timeout : kMailbox_Timeout;
}

Mailbox_Block Command_Block(std::uint16_t size, Mailbox_Command cmd, std::uint16_t model, std::uint16_t image_crc)
{
    Mailbox_Block b;
    // Regs starts zeroed, so +0, +1 and every unused parameter register go out as 0.
    b.Size = Block_Size(size);
    b.Regs[2] = Command_Code(cmd);
    // Short enter-boot block: 0, 0, 5316, model, 0, 0, 0, 0, 0, 92; erase and start put the CRC at
    // +3 and move the model to +4.
    if (cmd == Mailbox_Command::Boot_Enable) {
        b.Regs[3] = model;
    } else {
        b.Regs[3] = image_crc;
        b.Regs[4] = model;
    }
    b.Regs[b.Size - 1u] = kMailbox_Marker_Command;
    return b;
}

Mailbox_Block Data_Block(std::uint16_t size, const TPMem_Rec& m, std::uint32_t k)
{
    Mailbox_Block b;
    b.Size = Block_Size(size);
    // Matches Mailbox_Location::Chunk(): 12 bytes for 10 registers, 24 for 16. Example: block 3 in
    // the long form has offset 72 and carries Image[Prog_Mem_Start + 72 .. + 95] in Regs[3..14].
    const std::uint32_t chunk = 2u * (b.Size - 4u);
    const std::uint32_t offset = k * chunk;
    b.Regs[2] = static_cast<std::uint16_t>(offset & 0xFFFFu);
    // An address at or past kImage_Size reads as 0, so the last chunk never indexes outside Image.
    const auto byte_at = [&](std::uint32_t a) -> std::uint16_t { return a < kImage_Size ? m.Image[a] : 0; };
    const std::uint32_t address = m.Prog_Mem_Start + offset;
    for (std::uint32_t i = 0; i < chunk / 2; ++i)
        b.Regs[3 + i] = static_cast<std::uint16_t>((byte_at(address + 2 * i) << 8) | byte_at(address + 2 * i + 1));
    b.Regs[b.Size - 1u] = kMailbox_Marker_Data;
    return b;
}

std::uint16_t Image_CRC_Register(const TPMem_Rec& m)
{
    const std::uint32_t length = Prog_Range_Length(m);
    // Answers 0xFFFF without running the CRC.
    if (length == 0) return 0xFFFF;
    // MB_Calc_CRC already gives the CRC bytes exchanged (wire order when the
    // word is sent high byte first), which is what the register carries.
    return MB_Calc_CRC(m.Image, static_cast<std::uint16_t>(m.Prog_Mem_Start),
                       static_cast<std::uint16_t>(m.Prog_Mem_Start + length - 1));
}

Mailbox_Status Decode_Status(std::uint16_t word0, std::uint16_t word1)
{
    if (word0 == 0 && word1 == 0) return Mailbox_Status::None;
    // The done bit is tested before the corrupt bit, so 0xC000 reads as Complete; 0x4000 is
    // Corrupt and 0x0001 In_Progress.
    if (word0 & kMailbox_Status_Done) return Mailbox_Status::Complete;
    if (word0 & kMailbox_Status_Corrupt) return Mailbox_Status::Corrupt;
    return Mailbox_Status::In_Progress;
}

std::uint32_t Status_Progress(const TPMem_Rec& m, std::uint16_t word1)
{
    const std::uint32_t length = Prog_Range_Length(m);
    // Example: start 0x4000, length 0x8000 and word 1 at 0x8000 give 0x4000 x 100 / 0x8000 = 50.
    if (length == 0) return 100;
    if (word1 < m.Prog_Mem_Start) return 0;
    // The address comes from the unit: one past the range must not push the
    // bar beyond its end.
    return std::min<std::uint32_t>((word1 - m.Prog_Mem_Start) * 100u / length, 100u);
}

}  // namespace firmware
