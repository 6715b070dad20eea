/*
 * Carries out the mailbox exchanges over the serial link: each call finds the slot's mailbox from
 * Slot_State, builds blocks with the mailbox.h functions, and writes them with MB_Write_Multi or
 * reads the status words with MB_Read_Regs. Command blocks and status reads are retried up to
 * kMailbox_Attempts times until one succeeds; the data stream resends the same chunk until it is
 * acknowledged and gives up after that many consecutive failures. Data-block writes go through
 * Send_MB_Multi_Timed so that Transfer_Hooks can time each round trip. Slot_State is only read.
 */
#include "firmware/mailbox_programming.h"

#include "link/modbus_frames.h"
#include "link/modbus_rtu.h"
#include "platform/progress_list.h"

#include <optional>

namespace firmware {
namespace {

// Nothing is sent for a slot without a mailbox.
constexpr int kNot_Sent = -1;

// Before the first data block CPU-1 is given time to set the secondary's
// bootloader up for the stream.
constexpr std::int32_t kStream_Start_Wait_Ms = 100;

// Any slot other than 2 or 3 yields no mailbox, so callers return -1 before touching the link. The
// form follows FW_Version[kCPU1] as it stands at this call.
std::optional<Mailbox_Location> Mailbox_Of(const Slot_State& s, int n)
{
    if (n != kCPU2 && n != kHMI) return std::nullopt;
    return Mailbox_At(n, s.MB_MemBlk_Slv[static_cast<std::size_t>(n)], s.MB_MemBlk_Off[static_cast<std::size_t>(n)],
                      s.FW_Version[kCPU1]);
}

int Send_Command(comms::TKbrnComms* cport, const Slot_State& s, int n, Mailbox_Command cmd)
{
    const auto at = Mailbox_Of(s, n);
    if (!at) return kNot_Sent;
    const std::size_t slot = static_cast<std::size_t>(n);
    // Entering boot mode carries no CRC: 0 is passed, and Command_Block ignores it for that
    // command.
    const std::uint16_t crc = cmd == Mailbox_Command::Boot_Enable ? 0 : Image_CRC_Register(s.PMem_Store[slot]);
    const Mailbox_Block block = Command_Block(at->Size, cmd, s.New_KX_Number[slot], crc);
    int result = kNot_Sent;
    // Stops at the first acknowledgement; after five failures the fifth failure's code is
    // returned. The loop always runs at least once, so kNot_Sent never survives it.
    for (int attempt = 0; attempt < kMailbox_Attempts && result != 1; ++attempt)
        result = MB_Write_Multi(cport, at->Slave, kMailbox_Function, at->First, block.Size, block.Values(),
                                Command_Timeout(cmd));
    return result;
}

}  // namespace

int Send_MB_BootEnable2(comms::TKbrnComms* cport, const Slot_State& s, int n)
{
    return Send_Command(cport, s, n, Mailbox_Command::Boot_Enable);
}

int Send_MB_Erase_Prog(comms::TKbrnComms* cport, const Slot_State& s, int n)
{
    return Send_Command(cport, s, n, Mailbox_Command::Erase);
}

int Send_MB_Start_Prog(comms::TKbrnComms* cport, const Slot_State& s, int n)
{
    return Send_Command(cport, s, n, Mailbox_Command::Start_Prog);
}

int Send_MB_SendProgData2(comms::TKbrnComms* cport, const Slot_State& s, int n, platform::Progress_List& progress,
                          const Transfer_Hooks& hooks)
{
    const auto at = Mailbox_Of(s, n);
    if (!at) return kNot_Sent;
    const TPMem_Rec& m = s.PMem_Store[static_cast<std::size_t>(n)];

    // Resetting before the stream makes Longest and Shortest cover only this stream's blocks.
    if (hooks.Timer_Reset) hooks.Timer_Reset();
    if (hooks.Timer_Start) hooks.Timer_Start();
    if (hooks.Delay) hooks.Delay(kStream_Start_Wait_Ms);

    // Example: a 1000-byte range in 24-byte chunks gives 41 blocks, and the 16 leftover bytes are
    // not sent.
    const std::uint32_t total = Prog_Range_Blocks(m, at->Chunk());
    std::uint32_t sent = 0;
    int failures = 0;
    // Starting at 1 makes an empty range (total 0) succeed without a single write.
    int result = 1;
    while (sent < total && failures < kMailbox_Attempts) {
        // `sent` is the block index, so after a failure the same chunk is rebuilt and sent again.
        const Mailbox_Block block = Data_Block(at->Size, m, sent);
        result = Send_MB_Multi_Timed(cport, at->Slave, kMailbox_Function, at->First, block.Size, block.Values(),
                                     kMailbox_Timeout, hooks);
        if (result == 1) {
            // Only consecutive failures count: four failures, a success, then four more do not end
            // the stream.
            failures = 0;
            ++sent;
            progress.Set_Last_Bar(Progress_Percent(sent, total));
        } else {
            ++failures;  // the same chunk goes again
        }
    }
    // Returns 1 when every chunk was acknowledged, otherwise the code of the last failed write.
    return result;
}

int Get_MB_Status_Words(comms::TKbrnComms* cport, const Slot_State& s, int n, std::array<std::uint16_t, 2>& sw)
{
    // Zeroed before the slot check, so a -1 result also leaves zeros.
    sw = {0, 0};
    const auto at = Mailbox_Of(s, n);
    if (!at) return kNot_Sent;
    int result = kNot_Sent;
    for (int attempt = 0; attempt < kMailbox_Attempts && result != 1; ++attempt) {
        // Zeroed for every read: a reply with fewer words than asked for
        // leaves zeros, never the words of an earlier reply.
        std::array<std::uint16_t, 2> words{};
        result = MB_Read_Regs(cport, at->Slave, MB_Read_Holding, at->First, 2, kMailbox_Timeout, words);
        if (result == 1) sw = words;
    }
    return result;
}

int Send_MB_Multi_Timed(comms::TKbrnComms* cport, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                        std::uint16_t count, std::span<const std::uint16_t> values, std::uint16_t timeout,
                        const Transfer_Hooks& hooks)
{
    // The timer starts just before the write and is read just after it, so a time-out is measured
    // in full; Show is called only when Timer_Read exists.
    if (hooks.Timer_Start) hooks.Timer_Start();
    const int result = MB_Write_Multi(cport, slave, function, first, count, values, timeout);
    if (hooks.Timer_Read) {
        const Round_Trip figures = hooks.Timer_Read();
        if (hooks.Show) hooks.Show(figures);
    }
    return result;
}

}  // namespace firmware
