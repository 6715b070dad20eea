// The CPU-1 bootloader's reply: unstuffing and judging the unit's bytes
// directly, a frame built from them surviving the round trip, and the same
// bytes answering a real BL_ReadData on the serial component, where the
// DLE STX ... DLE ETX condition decides when the frame is complete.
//
// Input: ring size, command, the caller's reply size, then blocks.
#include "comms/kbrn_comms.h"
#include "firmware/bootloader.h"
#include "firmware/bootloader_frame.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_line.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using firmware::DLE;
using firmware::ETX;
using firmware::STX;

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::uint16_t kOneTick = 1;

// What an acceptable unstuffed reply is, from the frame's layout alone:
// STX, two header bytes, the `room` data bytes asked for, a checksum and
// ETX, and the bytes between the first and the last sum to 0 mod 256.
constexpr std::size_t kHeaderAndChecksum = 5;

bool Acceptable(const std::vector<std::uint8_t>& u, std::size_t room)
{
    if (u.size() != kHeaderAndChecksum + room) return false;
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i + 1 < u.size(); ++i) sum = static_cast<std::uint8_t>(sum + u[i]);
    return sum == 0;
}

// The data an accepted reply hands the caller lies inside what arrived: the
// bytes between the header and the checksum.
bool DataInsideReply(const std::vector<std::uint8_t>& u, const std::vector<std::uint8_t>& out)
{
    const auto data = std::span(u).subspan(3, u.size() - kHeaderAndChecksum);
    return std::equal(out.begin(), out.end(), data.begin(), data.end());
}

void CheckJudged(const std::vector<std::uint8_t>& unstuffed, std::size_t room)
{
    auto out = fuzz::Guarded<std::uint8_t>(room, kUntouched);
    const bool taken = firmware::BL_Take_Reply(unstuffed, out);
    fuzz::Check(taken == Acceptable(unstuffed, room), "a reply of another length, or failing its sum, taken "
                                                      "(or a whole one refused)");
    if (taken) {
        fuzz::Check(DataInsideReply(unstuffed, out), "an accepted reply's data does not lie inside it");
    } else {
        fuzz::Check(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kUntouched; }),
                    "a refused reply changed the caller's buffer");
    }
}

fuzz::Lines* g_lines = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Lives for the whole run.
    g_lines = new fuzz::Lines({8, 64, 16384}, fuzz::Lines::Ticks::Fast);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    fuzz::Line& line = g_lines->Pick(in.Byte());
    const std::uint8_t command = in.Byte();
    const std::size_t room = in.Byte();
    const auto blocks = in.Blocks();
    std::vector<std::uint8_t> stream;
    for (const auto& b : blocks) stream.insert(stream.end(), b.begin(), b.end());

    // Unstuffing never grows the bytes and leaves no escape undone.
    const std::vector<std::uint8_t> unstuffed = firmware::BL_Unstuff(stream);
    fuzz::Check(unstuffed.size() <= stream.size(), "unstuffing made bytes up");
    CheckJudged(unstuffed, room);
    CheckJudged(stream, room);

    // A frame of the bytes as data always comes back: DLE STX and DLE ETX
    // unstuff to STX and ETX, the doubled DLEs to one each.
    const auto payload = std::span(stream).first(std::min<std::size_t>(stream.size(), 255));
    const auto frame = firmware::BL_Request_Frame(command, static_cast<std::uint8_t>(payload.size()), payload);
    const auto back = firmware::BL_Unstuff(frame);
    fuzz::Check(back.size() == payload.size() + 5 && back.front() == STX && back.back() == ETX &&
                    back[1] == command && std::equal(payload.begin(), payload.end(), back.begin() + 3),
                "a frame does not unstuff to what was framed");
    CheckJudged(back, room);
    CheckJudged(back, payload.size());
    fuzz::Check(Acceptable(back, payload.size()), "a framed request fails its own checksum");

    // The bytes answering a request on the line.
    comms::TKbrnComms& k = line.comms;
    for (const auto& b : blocks) line.Post(b);
    auto reply = fuzz::Guarded<std::uint8_t>(room, kUntouched);
    const int result = firmware::BL_ReadData(&k, command, static_cast<std::uint8_t>(room), {}, kOneTick, reply);
    line.DrainRequests();
    fuzz::Check(result >= -1 && result <= 1, "a bootloader result outside -1..1");
    fuzz::Check(!k.Busy_Flag, "the exchange left the component busy");
    if (result != 1) {
        fuzz::Check(std::all_of(reply.begin(), reply.end(), [](std::uint8_t b) { return b == kUntouched; }),
                    "a failed exchange changed the caller's buffer");
        return 0;
    }
    // A success rests on a DLE STX in the kept bytes whose frame (the 200
    // bytes fetched from there) passes the checksum and carries this data.
    const std::size_t kept = std::min<std::size_t>(stream.size(), k.pRxBuffSize - 1u);
    bool found = false;
    for (std::size_t p = 0; p + 1 < kept && !found; ++p) {
        if (stream[p] != DLE || stream[p + 1] != STX) continue;
        const std::size_t end = std::min<std::size_t>(kept, p + firmware::kReply_Buffer);
        const auto u = firmware::BL_Unstuff(std::span(stream).subspan(p, end - p));
        found = Acceptable(u, room) && DataInsideReply(u, reply);
    }
    fuzz::Check(found, "an accepted bootloader reply that the bytes do not hold");
    return 0;
}
