// The receive-condition engine behind the serial component's receive path:
// a random condition set, then the unit's bytes in random blocks, both with
// the polled wait and with the streaming callback. A plain model of the
// matching and counting rules runs beside the component; the completions,
// every condition's flags and counts, and every condition's reply copied out
// with varied sizes and part counts must agree with it.
//
// Input: flags (bit 0 streaming callbacks, the others pick the ring), the number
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
#include <deque>
#include <vector>

namespace {


struct CopyRequest {
    std::uint16_t bufsize;
    std::int32_t pre, mid, post;
};

std::int32_t Signed32(fuzz::Input& in)
{
    const std::uint32_t hi = in.Word();
    return static_cast<std::int32_t>((hi << 16) | in.Word());
}

// One condition as the model sees it: the description, then the state.
struct ModelCondition {
    std::vector<std::uint8_t> start, end;
    bool startSeq = false, endSeq = false;
    std::uint16_t minpre = 0, minmid = 0, minpost = 0;
    bool gotstart = false, gotend = false;
    std::size_t startRun = 0, endRun = 0;
    std::uint16_t pre = 0, msg = 0, post = 0;

    static bool Match(std::uint8_t ch, const std::vector<std::uint8_t>& p, bool seq, std::size_t& run)
    {
        if (!seq) return std::find(p.begin(), p.end(), ch) != p.end();
        if (ch != p[run]) {
            run = 0;  // the breaking byte does not begin a new match
            return false;
        }
        return ++run == p.size();
    }
    void Count()
    {
        if (!gotstart) {
            ++pre;
        } else if (gotend) {
            ++post;
        } else {
            ++msg;
        }
    }
    bool Feed(std::uint8_t ch)
    {
        if (!start.empty() && !gotstart) {
            gotstart = Match(ch, start, startSeq, startRun);
        } else if (msg >= minmid && !end.empty() && !gotend) {
            gotend = Match(ch, end, endSeq, endRun);
        }
        Count();
        if (gotstart && end.empty()) gotend = true;
        return gotstart && gotend;
    }
    bool Complete() const { return gotstart && gotend && pre >= minpre && msg >= minmid && post >= minpost; }
    void Reset()
    {
        gotstart = gotend = false;
        startRun = endRun = 0;
        pre = msg = post = 0;
    }
};

struct Model {
    std::vector<ModelCondition> conds;
    std::int32_t startEnd = -1;

    void Feed(std::uint8_t ch)
    {
        if (startEnd != -1) {
            for (auto& c : conds) c.Count();
            return;
        }
        for (std::size_t i = 0; i < conds.size(); ++i) {
            if (conds[i].Feed(ch)) {
                startEnd = static_cast<std::int32_t>(i);
                return;
            }
        }
    }
    std::int32_t Lowest() const
    {
        for (std::size_t i = 0; i < conds.size(); ++i)
            if (conds[i].Complete()) return static_cast<std::int32_t>(i + 1);
        return -1;
    }
    void Reset()
    {
        startEnd = -1;
        for (auto& c : conds) c.Reset();
    }
};

void AddCondition(fuzz::Input& in, comms::TRxCondition& set, Model& model)
{
    ModelCondition m;
    // Counts above 5 are allowed in: the set must cut them to 5.
    const std::uint16_t nstart = in.Byte() % 8;
    m.startSeq = in.Byte() != comms::kAnyOf;
    const auto startBytes = in.Take(std::min<std::uint16_t>(nstart, 5));
    m.start.assign(startBytes.begin(), startBytes.end());
    m.start.resize(std::min<std::uint16_t>(nstart, 5), 0);
    const std::uint16_t nend = in.Byte() % 8;
    m.endSeq = in.Byte() != comms::kAnyOf;
    const auto endBytes = in.Take(std::min<std::uint16_t>(nend, 5));
    m.end.assign(endBytes.begin(), endBytes.end());
    m.end.resize(std::min<std::uint16_t>(nend, 5), 0);
    m.minpre = in.Byte();
    m.minmid = in.Byte();
    m.minpost = in.Byte();
    set.PrepRxBuffAdd(nstart, m.start.data(), m.startSeq ? comms::kSequence : comms::kAnyOf, nend, m.end.data(),
                      m.endSeq ? comms::kSequence : comms::kAnyOf, m.minpre, m.minmid, m.minpost);
    if (model.conds.size() < comms::kMaxConditions) model.conds.push_back(m);
}

// What GetReply must return for a condition whose counts split `kept` (the
// bytes the ring holds, in arrival order) at pre and pre + msg.
std::vector<std::uint8_t> ExpectedReply(const std::vector<std::uint8_t>& kept, const ModelCondition& c,
                                        const CopyRequest& r)
{
    std::vector<std::uint8_t> out;
    const auto add = [&](std::uint64_t from, std::uint64_t count) {
        for (std::uint64_t p = from; p < from + count && p < kept.size() && out.size() < r.bufsize; ++p)
            out.push_back(kept[p]);
    };
    const std::uint64_t pre = c.pre;
    const std::uint64_t post_at = pre + c.msg;
    if (r.pre < 0) {
        add(0, pre);
    } else {
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(r.pre), pre);
        add(pre - n, n);
    }
    if (r.mid > 0) add(pre, static_cast<std::uint64_t>(r.mid));
    if (r.mid < 0) add(pre, c.msg);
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

// The component's state against the model's, with the bytes received since
// the ring was last cleared.
void CheckAgainstModel(const comms::TKbrnComms& k, const comms::TRxCondition& set, const Model& model,
                       const std::vector<std::uint8_t>& stream, const std::array<CopyRequest, 6>& requests)
{
    const std::uint16_t count = set.Cond_count();
    fuzz::Check(count == model.conds.size(), "the set holds other conditions than were added");
    fuzz::Check(k.StartEnd_Cond == model.startEnd, "another condition matched start and end");
    // A full ring keeps its first pRxBuffSize - 1 bytes and drops the rest.
    const std::size_t ring = k.pRxBuffSize;
    const std::vector<std::uint8_t> kept(stream.begin(),
                                         stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), ring - 1)));
    for (std::uint16_t c = 1; c <= count; ++c) {
        const comms::TRxConditionItem& item = *set.GetConditionPtr(c);
        const ModelCondition& m = model.conds[c - 1u];
        fuzz::Check(item.gotstart == m.gotstart && item.gotend == m.gotend, "pattern flags differ from the rules");
        fuzz::Check(item.prechrs == m.pre && item.msgchrs == m.msg && item.postchrs == m.post,
                    "part counts differ from the rules");
        fuzz::Check(k.CheckReply(c) == m.Complete(), "completion differs from the rules");
        for (const CopyRequest& r : requests)
            fuzz::Check(CopyOut(k, c, r) == ExpectedReply(kept, m, r), "GetReply copied other bytes than the reply's parts");
    }
    for (const CopyRequest& r : requests) {
        for (std::uint16_t c : {std::uint16_t{0}, static_cast<std::uint16_t>(count + 1), std::uint16_t{65535}})
            fuzz::Check(CopyOut(k, c, r).empty(), "GetReply copied for a condition the set does not hold");
    }
}

fuzz::Lines* g_lines = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Rings from the degenerate to the updater's own 16384; lives for the
    // whole run.
    g_lines = new fuzz::Lines({1, 2, 5, 16, 64, 256, 16384}, fuzz::Lines::Ticks::Real);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool streaming = (flags & 1) != 0;
    fuzz::Line& line = g_lines->Pick(static_cast<std::uint8_t>(flags >> 1));
    comms::TKbrnComms& k = line.comms;
    const std::size_t ringSize = k.pRxBuffSize;

    // An 11th and 12th condition are offered too: the set keeps ten.
    comms::TRxCondition set;
    Model model;
    set.PrepRxBuffNew();
    const unsigned offered = in.Byte() % 13;
    for (unsigned i = 0; i < offered; ++i) AddCondition(in, set, model);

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
    const auto blocks = in.Blocks();

    k.AttachCond(&set);
    k.ClearFlags();
    fuzz::Check(k.SendCommData(nullptr, 0, comms::kNoTimeout), "arming the reply");

    std::vector<std::uint8_t> stream;  // bytes since the ring was last cleared
    if (streaming) {
        // The model's completions, each with the state the callback sees.
        struct Completion {
            std::int32_t n;
            Model model;
            std::vector<std::uint8_t> stream;
        };
        std::deque<Completion> expected;
        for (const auto& block : blocks) {
            for (std::uint8_t ch : block) {
                stream.push_back(ch);
                model.Feed(ch);
                const std::int32_t n = model.Lowest();
                if (n == -1) continue;
                expected.push_back({n, model, stream});
                model.Reset();
                stream.clear();
            }
        }
        k.OnReceiveMsg = [&](std::int32_t n) {
            fuzz::Check(!expected.empty() && expected.front().n == n, "a completion the rules do not give");
            CheckAgainstModel(k, set, expected.front().model, expected.front().stream, requests);
            expected.pop_front();
        };
        for (const auto& block : blocks) line.Deliver(block);
        k.OnReceiveMsg = nullptr;
        fuzz::Check(expected.empty(), "a completion the component did not report");
        fuzz::Check(k.RxResult == comms::kRxNoResult, "a streaming exchange recorded a result");
    } else {
        // Polled: the result is judged once per block, and stays.
        std::int32_t result = comms::kRxNoResult;
        for (const auto& block : blocks) {
            line.Deliver(block);
            for (std::uint8_t ch : block) model.Feed(ch);
            stream.insert(stream.end(), block.begin(), block.end());
            if (result == comms::kRxNoResult) result = model.Lowest();
            fuzz::Check(k.RxResult == result, "a result the rules do not give");
        }
    }
    CheckAgainstModel(k, set, model, stream, requests);

    // What the ring hands out one byte at a time is the same kept bytes.
    std::vector<std::uint8_t> drained;
    std::uint8_t ch = 0;
    while (drained.size() <= ringSize && k.GetNextChar(&ch)) drained.push_back(ch);
    fuzz::Check(drained.size() == std::min(stream.size(), ringSize - 1) &&
                    std::equal(drained.begin(), drained.end(), stream.begin()),
                "the ring does not hold the first bytes in arrival order");
    k.DetachCond();
    return 0;
}
