#include "comms/rx_condition.h"

#include <algorithm>

namespace comms {
namespace {

// One pattern phase. In sequence mode a byte that breaks the run restarts
// the match from the next byte, without being compared with the first
// pattern byte again: so DLE STX is not found in DLE DLE STX, which keeps a
// doubled DLE inside a bootloader frame from ending it.
bool MatchPattern(std::uint8_t ch, const std::array<std::uint8_t, 6>& pattern, std::uint16_t n,
                  std::uint8_t mode, std::uint16_t& matched)
{
    if (mode == kAnyOf) {
        return std::find(pattern.begin(), pattern.begin() + n, ch) != pattern.begin() + n;
    }
    if (ch == pattern[matched]) {
        ++matched;
        return matched == n;
    }
    matched = 0;
    return false;
}

}  // namespace

bool TRxConditionItem::UpdateCondFlags(std::uint8_t ch)
{
    if (nstart > 0 && !gotstart) {
        gotstart = MatchPattern(ch, startchr, nstart, startmode, nstartrx);
    } else if (msgchrs >= minmid && nend > 0 && !gotend) {
        // The byte that completed the start is never also an end byte.
        gotend = MatchPattern(ch, endchr, nend, endmode, nendrx);
    }
    UpdatePreMidPost();
    // Without an end pattern the start alone delimits the message; set after
    // counting, so that the start-completing byte is a message byte.
    if (gotstart && nend == 0) gotend = true;
    return gotstart && gotend;
}

void TRxConditionItem::UpdatePreMidPost()
{
    if (!gotstart) {
        ++prechrs;
    } else if (gotend) {
        ++postchrs;
    } else {
        ++msgchrs;
    }
}

void TRxConditionItem::ResetFlags()
{
    nstartrx = nendrx = prechrs = msgchrs = postchrs = 0;
    gotstart = gotend = false;
}

bool TRxConditionItem::IsComplete() const
{
    return gotstart && gotend && prechrs >= minpre && msgchrs >= minmid && postchrs >= minpost;
}

std::int32_t TRxCondition::CheckConditions(std::uint8_t ch)
{
    for (std::uint16_t i = 0; i < count_; ++i) {
        if (Cond_list[i].UpdateCondFlags(ch)) return i;
    }
    return -1;
}

bool TRxCondition::CheckRxChars(std::uint16_t condnum) const
{
    const auto* item = GetConditionPtr(condnum);
    return item != nullptr && item->IsComplete();
}

TRxConditionItem* TRxCondition::GetConditionPtr(std::uint16_t condnum)
{
    return (condnum >= 1 && condnum <= count_) ? &Cond_list[condnum - 1U] : nullptr;
}

const TRxConditionItem* TRxCondition::GetConditionPtr(std::uint16_t condnum) const
{
    return (condnum >= 1 && condnum <= count_) ? &Cond_list[condnum - 1U] : nullptr;
}

void TRxCondition::PrepRxBuffAdd(std::uint16_t nstart, const std::uint8_t* startchr,
                                 std::uint8_t startmode, std::uint16_t nend,
                                 const std::uint8_t* endchr, std::uint8_t endmode,
                                 std::uint16_t minpre, std::uint16_t minmid, std::uint16_t minpost)
{
    if (count_ >= kMaxConditions) return;
    TRxConditionItem item;
    item.nstart = std::min(nstart, kMaxPatternBytes);
    item.nend = std::min(nend, kMaxPatternBytes);
    std::copy_n(startchr, item.nstart, item.startchr.begin());
    std::copy_n(endchr, item.nend, item.endchr.begin());
    item.startmode = startmode;
    item.endmode = endmode;
    item.minpre = minpre;
    item.minmid = minmid;
    item.minpost = minpost;
    Cond_list[count_++] = item;
}

void TRxCondition::PrepRxBuffResetFlags()
{
    for (std::uint16_t i = 0; i < count_; ++i) Cond_list[i].ResetFlags();
}

void TRxCondition::UpdateCharCounts()
{
    for (std::uint16_t i = 0; i < count_; ++i) Cond_list[i].UpdatePreMidPost();
}

void FeedByte(TRxCondition& set, std::int32_t& startEnd, std::uint8_t ch)
{
    if (startEnd == -1) {
        startEnd = set.CheckConditions(ch);
    } else {
        set.UpdateCharCounts();
    }
}

}  // namespace comms
