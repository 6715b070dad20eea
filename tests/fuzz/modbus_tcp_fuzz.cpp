// The Modbus TCP reply: MBTCP_Judge_Reply on the unit's bytes, both cut to
// the exact size the master waits for and at any length.
//
// Input: transaction (2 bytes), function code, registers read (0 for a
// write), room in the caller's array, a flag byte (bit 0: cut or pad to the
// expected size), then the reply.
#include "link/modbus_frames.h"
#include "tests/fuzz/fuzz_input.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint16_t transaction = in.Word();
    const std::uint8_t function = in.Byte();
    const std::uint16_t readCount = in.Byte() % (MBTCP_Max_Read_Regs + 1);
    const std::size_t room = in.Byte() % (readCount + 3u);
    const bool exact = (in.Byte() & 1) != 0;
    const auto rest = in.Take(in.Left());
    std::vector<std::uint8_t> reply(rest.begin(), rest.end());
    if (exact) reply.resize(readCount == 0 ? MBTCP_Write_Reply_Size : MBTCP_Read_Reply_Size(readCount));

    auto values = fuzz::Guarded<std::uint16_t>(room, kUntouched);
    const int result = MBTCP_Judge_Reply(reply, transaction, function, readCount, values);
    fuzz::Check(result == 1 || result == 2 || result == -1, "a judgement outside 1, 2, -1");
    if (result != 1) {
        fuzz::Check(std::all_of(values.begin(), values.end(), [](std::uint16_t v) { return v == kUntouched; }),
                    "a reply judged not normal changed the registers");
    }
    if (result == -1) return 0;
    // Normal and exception replies answer this transaction of Modbus.
    fuzz::Check(reply.size() >= 9 && fuzz::WordAt(reply, 0) == transaction && fuzz::WordAt(reply, 2) == 0,
                "a reply of another transaction or protocol accepted");
    if (result == 2) {
        fuzz::Check(reply[7] == static_cast<std::uint8_t>(function | MB_Exception_Bit) && reply[7] != function,
                    "an exception reply without the exception code");
        return 0;
    }
    fuzz::Check(reply[7] == function, "a normal reply of another function accepted");
    const std::uint16_t length = fuzz::WordAt(reply, 4);
    fuzz::Check(readCount == 0 ? length == 6 : length == 2u * readCount + 3u, "a reply with a wrong length accepted");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == kUntouched) continue;
        fuzz::Check(10 + 2 * i < reply.size(), "a register taken from beyond the reply");
        fuzz::Check(values[i] == fuzz::WordAt(reply, 9 + 2 * i), "a register that is not the reply's word");
    }
    if (exact && readCount > 0) {
        // A full reply fills every register asked for that the byte count
        // claims and the array holds.
        const std::size_t filled = std::min<std::size_t>({room, std::max<std::size_t>(1, reply[8] / 2), readCount});
        for (std::size_t i = 0; i < filled; ++i)
            fuzz::Check(values[i] == fuzz::WordAt(reply, 9 + 2 * i), "a register of a full reply left out");
    }
    return 0;
}
