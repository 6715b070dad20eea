/*
 * Runs the bootloader's request and reply transactions over the serial component, and builds the
 * identity reads, erase, write, boot-off and reset on them. BL_ReadData frames the request and
 * attaches one condition that matches DLE STX through DLE ETX. It then sends, waits, and takes the
 * reply's data bytes out of what was received, logging any length mismatch it refuses. The erase
 * and write loops stop at the first transaction that does not return 1, and advance the progress
 * bar after each acknowledged block.
 */
#include "firmware/bootloader.h"

#include "comms/exchange.h"
#include "firmware/bootloader_frame.h"

#include <QtGlobal>

#include <array>
#include <vector>

namespace firmware {

int BL_ReadData(comms::TKbrnComms* cport, std::uint8_t command, std::uint8_t count,
                std::span<const std::uint8_t> data, std::uint16_t timeout, std::span<std::uint8_t> reply)
{
    const std::vector<std::uint8_t> frame = BL_Request_Frame(command, count, data);

    // A reply is everything from DLE STX to DLE ETX, matched in order.
    static constexpr std::uint8_t start[2] = {DLE, STX};
    static constexpr std::uint8_t end[2] = {DLE, ETX};
    comms::TRxCondition cond;  // outlives the exchange that attaches it
    cond.PrepRxBuffNew();
    // With a minimum message size of 1, the STX itself is counted as the first message byte, so
    // the end is looked for from the very next byte. The pre and post parts may be empty.
    cond.PrepRxBuffAdd(2, start, comms::kSequence, 2, end, comms::kSequence, 0, 1, 0);

    comms::TExchange x(cport);
    if (!x.Taken()) return -1;  // one exchange at a time
    int result = x.Send_And_Wait(cond, frame.data(), static_cast<std::uint16_t>(frame.size()), timeout);
    // The component is read back from the exchange after the wait rather than taken from `cport`.
    comms::TKbrnComms* const after = x.Component();
    if (result == 1) {
        if (after == nullptr) return -1;  // the component went away: no reply to take
        std::array<std::uint8_t, kReply_Buffer + 1> received{};
        const std::uint16_t m = after->GetReply(1, received.data(), kReply_Buffer, 1, -1, -1);
        // The count is clamped to kReply_Buffer, so the span never reaches past what GetReply
        // copied.
        const auto got = std::span(received).first(std::min<std::size_t>(m, kReply_Buffer));
        if (!BL_Take_Reply_From(got, reply)) {
            result = -1;
            if (const std::string why = BL_Length_Refusal(got, reply.size()); !why.empty()) {
                qWarning("%s", why.c_str());
            }
        }
    }
    return result;
}

std::uint32_t Get_Firmware_Ver(comms::TKbrnComms* cport)
{
    std::array<std::uint8_t, 2> r{};
    if (BL_ReadData(cport, BL_Cmd_Model, 2, {}, BL_Identity_Timeout, r) != 1) return BL_No_Model;
    // High byte first: a reply of 01 2C gives 0x012C. A valid model never exceeds 0xFFFF, so it
    // cannot equal BL_No_Model.
    return static_cast<std::uint32_t>((r[0] << 8) | r[1]);
}

std::uint32_t Get_BootLoader_Ver(comms::TKbrnComms* cport)
{
    std::array<std::uint8_t, 4> r{};
    if (BL_ReadData(cport, BL_Cmd_Identity, 4, {}, BL_Identity_Timeout, r) != 1) return BL_No_Identity;
    // Four bytes, high byte first.
    return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
}

namespace {

void Show(platform::Progress_List* progress, int percent)
{
    if (progress) progress->Set_Last_Bar(percent);
}

// Three address bytes, low byte first; the upper byte is always 0.
void Put_Address(std::vector<std::uint8_t>& d, std::uint32_t address)
{
    // For example, 0x1A00 goes out as 00 1A 00.
    d.push_back(static_cast<std::uint8_t>(address & 0xFF));
    d.push_back(static_cast<std::uint8_t>((address >> 8) & 0xFF));
    d.push_back(0);
}

}  // namespace

bool Erase_Program_Memory(comms::TKbrnComms* cport, const Slot_State& s, int n, platform::Progress_List* progress)
{
    const TPMem_Rec& m = s.PMem_Store.at(static_cast<std::size_t>(n));
    const std::uint32_t total = Prog_Range_Blocks(m, kErase_Block_Size);
    std::uint32_t done = 0;
    std::array<std::uint8_t, 8> ack{};
    for (std::uint32_t address = m.Prog_Mem_Start; address <= m.Max_Prog_Addr && address < kImage_Size;
         address += kErase_Block_Size) {
        std::vector<std::uint8_t> d;
        Put_Address(d, address);
        // An erase reply must carry exactly eight data bytes. Any other result ends the erase with
        // false, and later blocks are not erased.
        if (BL_ReadData(cport, BL_Cmd_Erase, 8, d, BL_Program_Timeout, ack) != 1) return false;
        Show(progress, Progress_Percent(++done, total));
    }
    return true;
}

bool Send_Program_Data(comms::TKbrnComms* cport, const Slot_State& s, int n, platform::Progress_List* progress)
{
    const TPMem_Rec& m = s.PMem_Store.at(static_cast<std::size_t>(n));
    const std::uint32_t first = m.Prog_Mem_Start / kWrite_Block_Size;
    // For example, a start of 0x0400 and a maximum of 0x07FF give blocks 8 through 15 (128-byte
    // blocks).
    const std::uint32_t last = std::min<std::uint32_t>(m.Max_Prog_Addr, kImage_Size - 1) / kWrite_Block_Size;
    std::uint32_t total = 0;
    // When the maximum lies below the start, `total` stays 0 and the write loop sends nothing.
    for (std::uint32_t b = first; b <= last && m.Max_Prog_Addr >= m.Prog_Mem_Start; ++b)
        if (m.Block_Flags[b]) ++total;

    std::uint32_t sent = 0;
    std::array<std::uint8_t, 2> ack{};
    // The loop stops once every counted block is sent; `b < kBlock_Count` keeps the flag index in
    // range.
    for (std::uint32_t b = first; sent < total && b < kBlock_Count; ++b) {
        if (!m.Block_Flags[b]) continue;
        std::vector<std::uint8_t> d;
        d.reserve(3 + kWrite_Block_Size);
        Put_Address(d, b * kWrite_Block_Size);
        const auto* block = m.Image.data() + b * kWrite_Block_Size;
        d.insert(d.end(), block, block + kWrite_Block_Size);
        if (BL_ReadData(cport, BL_Cmd_Write, 2, d, BL_Program_Timeout, ack) != 1) return false;
        Show(progress, Progress_Percent(++sent, total));
    }
    return true;
}

void Disable_Boot_Mode(comms::TKbrnComms* cport)
{
    // Writes 0x00 at 0x0003FF, the bootloader's own flag: outside the program
    // range on purpose.
    static constexpr std::uint8_t d[4] = {0xFF, 0x03, 0x00, 0x00};
    std::array<std::uint8_t, 1> ack{};
    // The result is not looked at.
    BL_ReadData(cport, BL_Cmd_Boot_Off, 1, d, BL_Program_Timeout, ack);
}

void Reset_Unit(comms::TKbrnComms* cport)
{
    // The count is 0 and the reply span is empty, so only a reply with no data bytes is taken. The
    // result is not looked at.
    BL_ReadData(cport, BL_Cmd_Model, 0, {}, BL_Program_Timeout, {});
}

}  // namespace firmware
