#include "firmware/bootloader_frame.h"

#include <algorithm>

namespace firmware {

std::uint8_t BCC_Calc(std::span<const std::uint8_t> buf, std::uint16_t st, std::uint16_t en)
{
    if (en < st || st >= buf.size()) return 0;
    const std::size_t last = std::min<std::size_t>(en, buf.size() - 1);
    std::uint8_t sum = 0;
    for (std::size_t i = st; i <= last; ++i) sum = static_cast<std::uint8_t>(sum + buf[i]);
    return sum;
}

std::vector<std::uint8_t> BL_Request_Frame(std::uint8_t command, std::uint8_t count, std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> payload;
    payload.reserve(data.size() + 3);
    payload.push_back(command);
    payload.push_back(count);
    payload.insert(payload.end(), data.begin(), data.end());
    const std::uint8_t sum = BCC_Calc(payload, 0, static_cast<std::uint16_t>(payload.size() - 1));
    payload.push_back(static_cast<std::uint8_t>(0x100 - sum));

    std::vector<std::uint8_t> frame;
    frame.reserve(kMax_Request_Frame);
    frame.push_back(DLE);
    frame.push_back(STX);
    for (std::uint8_t b : payload) {
        frame.push_back(b);
        if (b == DLE) frame.push_back(DLE);
    }
    frame.push_back(DLE);
    frame.push_back(ETX);
    return frame;
}

std::vector<std::uint8_t> BL_Unstuff(std::span<const std::uint8_t> received)
{
    std::vector<std::uint8_t> out;
    out.reserve(received.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i] == DLE) {
            if (++i >= received.size()) break;
            // The frame ends at its DLE ETX: what follows on the line (noise,
            // a second frame) read with it in one burst is not part of it.
            if (received[i] == ETX) {
                out.push_back(ETX);
                break;
            }
        }
        out.push_back(received[i]);
    }
    return out;
}

bool BL_Take_Reply(std::span<const std::uint8_t> unstuffed, std::span<std::uint8_t> out)
{
    // 0x02, two header bytes, data ..., checksum, 0x03. A frame without room
    // for the header and the checksum sums to 0 over nothing (an empty
    // 10 02 10 03 from a half-reset unit): it acknowledges nothing. Nor does
    // a frame with another number of data bytes than the command's reply
    // carries: a cut-short reply, or the reply to another command (an erase's
    // eight bytes answering a block write), would pass for a done operation.
    if (unstuffed.size() < kMin_Reply_Unstuffed || unstuffed.size() - kMin_Reply_Unstuffed != out.size())
        return false;
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i + 1 < unstuffed.size(); ++i) sum = static_cast<std::uint8_t>(sum + unstuffed[i]);
    if (sum != 0) return false;
    std::copy_n(unstuffed.begin() + 3, out.size(), out.begin());
    return true;
}

bool BL_Take_Reply_From(std::span<const std::uint8_t> received, std::span<std::uint8_t> out)
{
    std::size_t at = 0;
    while (at < received.size()) {
        const auto frame = received.subspan(at);
        // The frame's DLE ETX (pairs: a doubled DLE is data). A frame cut
        // short by the end of what was read is no reply, however its last
        // bytes happen to sum.
        std::size_t i = 0;
        while (i + 1 < frame.size() && !(frame[i] == DLE && frame[i + 1] == ETX)) i += frame[i] == DLE ? 2 : 1;
        if (i + 1 >= frame.size()) return false;
        i += 2;
        if (BL_Take_Reply(BL_Unstuff(frame.first(i)), out)) return true;
        // On to the next DLE STX.
        while (i + 1 < frame.size() && !(frame[i] == DLE && frame[i + 1] == STX)) ++i;
        if (i + 1 >= frame.size()) return false;
        at += i;
    }
    return false;
}

std::string BL_Length_Refusal(std::span<const std::uint8_t> received, std::size_t asked)
{
    const std::size_t size = BL_Unstuff(received).size();
    if (size >= kMin_Reply_Unstuffed && size - kMin_Reply_Unstuffed == asked) return {};
    std::string text = size < kMin_Reply_Unstuffed
                           ? "bootloader reply refused: too short for a header and a checksum, " + std::to_string(asked) +
                                 " data bytes asked for:"
                           : "bootloader reply refused: " + std::to_string(size - kMin_Reply_Unstuffed) +
                                 " data bytes where " + std::to_string(asked) + " were asked for:";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const std::uint8_t b : received) {
        text += ' ';
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

}  // namespace firmware
