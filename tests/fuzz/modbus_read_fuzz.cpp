// The Modbus RTU read reply: the unit's bytes taken apart directly by
// MB_Take_Read_Reply, and the same bytes answering a real MB_Read_Regs on
// the serial component, where the read's two conditions decide when the
// reply is complete and which form it has.
//
// Input: register count, room in the caller's array, ring size, slave
// address, function code, then blocks.
#include "comms/kbrn_comms.h"
#include "link/modbus_frames.h"
#include "link/modbus_rtu.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_line.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;
constexpr std::uint16_t kOneTick = 1;

// The Modbus RTU CRC of bytes [0, n), written out here bit by bit rather
// than taken from the master, so that the check below does not share the
// master's faults.
std::uint16_t ReferenceCrc(const std::vector<std::uint8_t>& frame, std::size_t n)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= frame[i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// A success must rest on a frame whose CRC holds and that carries every
// requested register; a word the caller gets is one of the frame's words.
void CheckTaken(const std::vector<std::uint8_t>& frame, std::uint16_t count, const std::vector<std::uint16_t>& values)
{
    const std::size_t m = frame.size();
    fuzz::Check(m >= 2u * count + 5u && m >= 5, "a read reply shorter than its registers accepted");
    // The CRC goes low byte first.
    const std::uint16_t crc = ReferenceCrc(frame, m - 2);
    fuzz::Check(frame[m - 2] == (crc & 0xFF) && frame[m - 1] == (crc >> 8), "a read reply with a wrong CRC accepted");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == kUntouched) continue;
        fuzz::Check(4 + 2 * i < m - 2 || (4 + 2 * i < m && i == 0), "a register taken from beyond the data");
        fuzz::Check(values[i] == fuzz::WordAt(frame, 3 + 2 * i), "a register that is not the reply's word");
    }
}

void CheckUntouched(const std::vector<std::uint16_t>& values, const char* what)
{
    fuzz::Check(std::all_of(values.begin(), values.end(), [](std::uint16_t v) { return v == kUntouched; }), what);
}

fuzz::Lines* g_lines = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Lives for the whole run.
    g_lines = new fuzz::Lines({16, 64, 256, 16384}, fuzz::Lines::Ticks::Fast);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint16_t count = in.Byte() & 0x7F;
    const std::size_t room = in.Byte() % (count + 3u);  // short, exact and spare arrays
    fuzz::Line& line = g_lines->Pick(in.Byte());
    const std::uint8_t slave = in.Byte();
    const std::uint8_t function = in.Byte();
    const auto blocks = in.Blocks();
    std::vector<std::uint8_t> stream;
    for (const auto& b : blocks) stream.insert(stream.end(), b.begin(), b.end());

    // The bytes as one reply, handed over directly.
    {
        auto values = fuzz::Guarded<std::uint16_t>(room, kUntouched);
        if (MB_Take_Read_Reply(stream, count, values)) {
            CheckTaken(stream, count, values);
        } else {
            CheckUntouched(values, "a refused read reply changed the registers");
        }
    }

    // The bytes answering a read on the line.
    comms::TKbrnComms& k = line.comms;
    for (const auto& b : blocks) line.Post(b);
    auto values = fuzz::Guarded<std::uint16_t>(room, kUntouched);
    const int result = MB_Read_Regs(&k, slave, function, 0, count, kOneTick, values);
    line.DrainRequests();
    fuzz::Check(result >= 0 && result <= 2, "a read result outside 0..2");
    fuzz::Check(!k.Busy_Flag, "the read left the component busy");
    if (result != 1) {
        CheckUntouched(values, "a read without a normal reply changed the registers");
        return 0;
    }
    // Condition 1 starts at the first byte equal to the slave address; the
    // copy runs from there to the last byte the ring kept.
    const std::size_t kept = std::min<std::size_t>(stream.size(), k.pRxBuffSize - 1u);
    const auto first = std::find(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(kept), slave);
    fuzz::Check(first != stream.begin() + static_cast<std::ptrdiff_t>(kept), "a normal reply without the slave address");
    CheckTaken({first, stream.begin() + static_cast<std::ptrdiff_t>(kept)}, count, values);
    return 0;
}
