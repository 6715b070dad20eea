// The receive-condition engine behind the serial component's receive path:
// a random condition set, then the unit's bytes in random blocks, then every
// condition's reply copied out with varied sizes and part counts.
//
// Input: flags (bit 0 streaming callbacks, bits 1-3 ring size), the number
// of conditions, per condition [nstart, startmode, start bytes, nend,
// endmode, end bytes, minpre, minmid, minpost], the copy request [bufsize
// (2 bytes), pre, mid, post (4 bytes each, signed)], then blocks.
#include "comms/kbrn_comms.h"
#include "comms/rx_condition.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_line.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Ring sizes from the degenerate to the updater's own 16384.
constexpr std::array<std::uint16_t, 7> kRingSizes{1, 2, 5, 16, 64, 256, 16384};

struct CopyRequest {
    std::uint16_t bufsize;
    std::int32_t pre, mid, post;
};

std::int32_t Signed32(fuzz::Input& in)
{
    const std::uint32_t hi = in.Word();
    return static_cast<std::int32_t>((hi << 16) | in.Word());
}

void AddCondition(fuzz::Input& in, comms::TRxCondition& set)
{
    // Counts above 5 are allowed in: the set must cut them to 5.
    const std::uint16_t nstart = in.Byte() % 8;
    const std::uint8_t startmode = in.Byte();
    std::array<std::uint8_t, 8> start{};
    const auto startBytes = in.Take(std::min<std::uint16_t>(nstart, 5));
    std::copy(startBytes.begin(), startBytes.end(), start.begin());
    const std::uint16_t nend = in.Byte() % 8;
    const std::uint8_t endmode = in.Byte();
    std::array<std::uint8_t, 8> end{};
    const auto endBytes = in.Take(std::min<std::uint16_t>(nend, 5));
    std::copy(endBytes.begin(), endBytes.end(), end.begin());
    const std::uint16_t minpre = in.Byte();
    const std::uint16_t minmid = in.Byte();
    const std::uint16_t minpost = in.Byte();
    set.PrepRxBuffAdd(nstart, start.data(), startmode, nend, end.data(), endmode, minpre, minmid, minpost);
}

// What GetReply must return for a condition whose counts split `kept` (the
// bytes the ring holds, in arrival order) at prechrs and prechrs + msgchrs.
std::vector<std::uint8_t> ExpectedReply(const std::vector<std::uint8_t>& kept, const comms::TRxConditionItem& c,
                                        const CopyRequest& r)
{
    std::vector<std::uint8_t> out;
    const auto add = [&](std::uint64_t from, std::uint64_t count) {
        for (std::uint64_t p = from; p < from + count && p < kept.size() && out.size() < r.bufsize; ++p)
            out.push_back(kept[p]);
    };
    const std::uint64_t pre = c.prechrs;
    const std::uint64_t post_at = pre + c.msgchrs;
    if (r.pre < 0) {
        add(0, pre);
    } else {
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(r.pre), pre);
        add(pre - n, n);
    }
    if (r.mid > 0) add(pre, static_cast<std::uint64_t>(r.mid));
    if (r.mid < 0) add(pre, c.msgchrs);
    if (r.post > 0) add(post_at, static_cast<std::uint64_t>(r.post));
    if (r.post < 0 && kept.size() > post_at) add(post_at, kept.size() - post_at);
    return out;
}

// Copies condition `condnum`'s reply into a buffer of exactly bufsize + 1
// bytes and checks the frame of the copy; returns what was copied.
std::vector<std::uint8_t> CopyOut(const comms::TKbrnComms& k, std::uint16_t condnum, const CopyRequest& r)
{
    constexpr std::uint8_t kUntouched = 0xA5;
    auto buf = fuzz::Guarded<std::uint8_t>(std::size_t{r.bufsize} + 1u, kUntouched);
    const std::uint16_t n = k.GetReply(condnum, buf.data(), r.bufsize, r.pre, r.mid, r.post);
    fuzz::Check(n <= r.bufsize, "GetReply returned more than bufsize");
    fuzz::Check(buf[n] == 0, "GetReply did not end the copy with a zero byte");
    // The copy goes forward byte by byte, so a stray write would land just
    // behind the terminator.
    for (std::size_t i = n + 1u; i < std::min<std::size_t>(buf.size(), n + 33u); ++i)
        fuzz::Check(buf[i] == kUntouched, "GetReply wrote behind its terminator");
    return {buf.begin(), buf.begin() + n};
}

struct Lines {
    Lines()
    {
        fuzz::EnsureApplication();
        unsigned port = 1;
        for (std::uint16_t size : kRingSizes) lines.push_back(std::make_unique<fuzz::Line>(port++, size));
    }
    std::vector<std::unique_ptr<fuzz::Line>> lines;
};

Lines* g_lines = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_lines = new Lines;  // lives for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool streaming = (flags & 1) != 0;
    fuzz::Line& line = *g_lines->lines[(flags >> 1) % kRingSizes.size()];
    comms::TKbrnComms& k = line.comms;
    const std::size_t ringSize = k.pRxBuffSize;

    // An 11th and 12th condition are offered too: the set keeps ten.
    comms::TRxCondition set;
    set.PrepRxBuffNew();
    const unsigned offered = in.Byte() % 13;
    for (unsigned i = 0; i < offered; ++i) AddCondition(in, set);
    fuzz::Check(set.Cond_count() == std::min(offered, unsigned{comms::kMaxConditions}), "condition count");
    const std::uint16_t count = set.Cond_count();

    // Buffers past the ring's size copy no more than one just past it.
    const auto bufsize = static_cast<std::uint16_t>(in.Word() % (ringSize + 2));
    const CopyRequest asked{bufsize, Signed32(in), Signed32(in), Signed32(in)};
    // The updater's own copies (the Modbus read and the bootloader frame),
    // the one the input asks for, an empty buffer, and extreme part counts
    // with a buffer smaller and one larger than the ring.
    const std::array<CopyRequest, 6> requests{{
        {static_cast<std::uint16_t>(ringSize), 0, -1, -1},
        {200, 1, -1, -1},
        asked,
        {0, -1, -1, -1},
        {1, INT32_MAX, INT32_MAX, INT32_MAX},
        {static_cast<std::uint16_t>(ringSize + 8), INT32_MIN, INT32_MIN, INT32_MIN},
    }};
    const auto checkCopies = [&] {
        for (const CopyRequest& r : requests) {
            for (std::uint16_t c : {std::uint16_t{0}, static_cast<std::uint16_t>(count + 1), std::uint16_t{65535}})
                fuzz::Check(CopyOut(k, c, r).empty(), "GetReply copied for a condition the set does not hold");
            for (std::uint16_t c = 1; c <= count; ++c) CopyOut(k, c, r);
        }
    };

    k.AttachCond(&set);
    k.ClearFlags();
    fuzz::Check(k.SendCommData(nullptr, 0, comms::kNoTimeout), "arming the reply");
    if (streaming) {
        k.OnReceiveMsg = [&](std::int32_t n) {
            fuzz::Check(n >= 1 && n <= count, "a completion outside the set");
            fuzz::Check(k.CheckReply(static_cast<std::uint16_t>(n)), "a completion of an incomplete condition");
            checkCopies();
        };
    }

    std::vector<std::uint8_t> stream;
    for (const auto& block : in.Blocks()) {
        line.Deliver(block);
        stream.insert(stream.end(), block.begin(), block.end());
    }
    k.OnReceiveMsg = nullptr;
    checkCopies();

    if (!streaming) {
        // Polled: every byte since the send is in the stream, and the ring
        // keeps the first ringSize - 1 of them (a full ring drops new bytes).
        const std::vector<std::uint8_t> kept(stream.begin(),
                                             stream.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(stream.size(), ringSize - 1)));
        const std::int32_t r = k.RxResult;
        fuzz::Check(r == comms::kRxNoResult || (r >= 1 && r <= count), "result outside the set");
        if (r >= 1) fuzz::Check(k.CheckReply(static_cast<std::uint16_t>(r)), "result names an incomplete condition");
        if (r == comms::kRxNoResult) fuzz::Check(k.GetCondition() == -1, "a complete condition left unreported");
        const std::int32_t matched = k.StartEnd_Cond;
        fuzz::Check(matched >= -1 && matched < count, "start-end condition outside the set");
        for (std::uint16_t c = 1; c <= count; ++c) {
            const comms::TRxConditionItem& item = *set.GetConditionPtr(c);
            // Every byte lands in one part; a condition after the one whose
            // end matched did not see that byte.
            const std::size_t seen = stream.size() - (matched >= 0 && c - 1 > matched ? 1 : 0);
            fuzz::Check(static_cast<std::uint16_t>(item.prechrs + item.msgchrs + item.postchrs) ==
                            static_cast<std::uint16_t>(seen),
                        "part counts do not add up to the bytes received");
            for (const CopyRequest& req : requests)
                fuzz::Check(CopyOut(k, c, req) == ExpectedReply(kept, item, req),
                            "GetReply copied other bytes than the reply's parts");
        }
        std::vector<std::uint8_t> drained;
        std::uint8_t ch = 0;
        while (drained.size() <= ringSize && k.GetNextChar(&ch)) drained.push_back(ch);
        fuzz::Check(drained == kept, "the ring does not hold the first bytes in arrival order");
    }
    k.DetachCond();
    return 0;
}
