#pragma once
// Receive conditions: the forms of reply a request accepts.
//
// A reply on the serial link has no length that can be known in advance: a
// Modbus slave may answer normally or with a shorter exception frame, and a
// bootloader frame is delimited by DLE STX ... DLE ETX. Before sending, the
// caller describes each acceptable form as a condition: a start pattern, an
// end pattern and minimum sizes of the three parts they cut the bytes into
// (pre part before the start, message part up to the end, post part from the
// end on). The serial component feeds every received byte through the set;
// the number of the condition that completes tells the caller which form
// arrived, and its counts tell GetReply where the reply lies.
//
// Matching never allocates: at most 10 conditions of at most 5 pattern bytes,
// held inline.

#include <array>
#include <cstdint>

namespace comms {

inline constexpr std::uint16_t kMaxPatternBytes = 5;  // longer patterns are cut to 5
inline constexpr std::uint16_t kMaxConditions = 10;   // an 11th condition is ignored

// Pattern modes: 0 = a single byte equal to any of the pattern's bytes
// matches; any other value = the bytes must arrive consecutively, in order.
inline constexpr std::uint8_t kAnyOf = 0;
inline constexpr std::uint8_t kSequence = 1;

// One acceptable reply form and its matching state. The counts are 16-bit
// and wrap after 65535, far beyond any reply that fits the ring buffer.
class TRxConditionItem {
public:
    std::array<std::uint8_t, 6> startchr{};
    std::uint8_t startmode = kAnyOf;
    std::array<std::uint8_t, 6> endchr{};
    std::uint8_t endmode = kAnyOf;
    bool gotstart = false;
    bool gotend = false;
    std::uint16_t minpre = 0;
    std::uint16_t minmid = 0;  // also the message size needed before the end is looked for
    std::uint16_t minpost = 0;
    std::uint16_t msgchrs = 0;
    std::uint16_t nstart = 0;
    std::uint16_t nstartrx = 0;
    std::uint16_t nend = 0;
    std::uint16_t nendrx = 0;
    std::uint16_t prechrs = 0;
    std::uint16_t postchrs = 0;

    // Matches one byte against the start pattern, or (once the start was
    // matched by an earlier byte) the end pattern, counts it into its part,
    // and returns whether both patterns have now been matched.
    bool UpdateCondFlags(std::uint8_t ch);
    // Counts one byte into the part the condition is in, without matching.
    void UpdatePreMidPost();
    // Back to "nothing received"; patterns, modes and minimums stay.
    void ResetFlags();
    // Both patterns seen and every part at least its minimum size.
    bool IsComplete() const;
};

// The set of conditions for one request; condition numbers run from 1 in the
// order they were added and are the result codes the serial component reports.
class TRxCondition {
public:
    std::uint16_t Cond_count() const { return count_; }

    // Offers the byte to the conditions in order and stops at the first that
    // reports both patterns matched: the later ones do not see this byte.
    // Returns that condition's position counted from 0, or -1.
    std::int32_t CheckConditions(std::uint8_t ch);
    // Whether condition `condnum` (1..Cond_count) is complete; false for any
    // other number.
    bool CheckRxChars(std::uint16_t condnum) const;
    void ClearList() { count_ = 0; }
    // Condition `condnum`, or nullptr when it is not 1..Cond_count.
    TRxConditionItem* GetConditionPtr(std::uint16_t condnum);
    const TRxConditionItem* GetConditionPtr(std::uint16_t condnum) const;
    void PrepRxBuffNew() { ClearList(); }
    // Appends a condition. Exactly min(nstart, 5) bytes are read from
    // `startchr` and min(nend, 5) from `endchr`. Ignored once 10 are held.
    void PrepRxBuffAdd(std::uint16_t nstart, const std::uint8_t* startchr, std::uint8_t startmode,
                       std::uint16_t nend, const std::uint8_t* endchr, std::uint8_t endmode,
                       std::uint16_t minpre, std::uint16_t minmid, std::uint16_t minpost);
    // Every condition back to "nothing received".
    void PrepRxBuffResetFlags();
    // Counts one byte in every condition without matching.
    void UpdateCharCounts();

private:
    std::array<TRxConditionItem, kMaxConditions> Cond_list{};
    std::uint16_t count_ = 0;
};

// The feeding rule for one received byte. While `startEnd` is -1 the byte
// goes through the matching and `startEnd` takes the result; once some
// condition has matched its start and end, every byte is only counted.
void FeedByte(TRxCondition& set, std::int32_t& startEnd, std::uint8_t ch);

}  // namespace comms
