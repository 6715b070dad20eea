// The receive-condition engine on its own: the Modbus and bootloader reply
// forms the updater attaches, and the matching rules that decide which form
// a reply has and where its parts lie.
#include "comms/rx_condition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using comms::kAnyOf;
using comms::kSequence;
using comms::TRxCondition;
using Bytes = std::vector<std::uint8_t>;

struct Cond {
    Bytes start;
    std::uint8_t startmode;
    Bytes end;
    std::uint8_t endmode;
    std::uint16_t minpre, minmid, minpost;
};

void Build(TRxCondition& set, const std::vector<Cond>& conds)
{
    set.PrepRxBuffNew();
    for (const auto& c : conds)
        set.PrepRxBuffAdd(static_cast<std::uint16_t>(c.start.size()), c.start.data(), c.startmode,
                          static_cast<std::uint16_t>(c.end.size()), c.end.data(), c.endmode, c.minpre,
                          c.minmid, c.minpost);
}

// Feeds a reply as the serial component does; returns the lowest complete
// condition.
int Feed(TRxCondition& set, const Bytes& bytes)
{
    std::int32_t startEnd = -1;
    for (const auto b : bytes) comms::FeedByte(set, startEnd, b);
    for (std::uint16_t n = 1; n <= set.Cond_count(); ++n)
        if (set.CheckRxChars(n)) return n;
    return -1;
}

// The Modbus master's two forms for slave s, function f: the normal reply
// (f echoed, `post` bytes from it on) and the exception reply (f | 0x80).
std::vector<Cond> ModbusConds(std::uint8_t s, std::uint8_t f, std::uint16_t post)
{
    return {{{s}, kAnyOf, {f}, kAnyOf, 0, 1, post},
            {{s}, kAnyOf, {static_cast<std::uint8_t>(f | 0x80)}, kAnyOf, 0, 1, 4}};
}

const Cond kBootFrame{{0x10, 0x02}, kSequence, {0x10, 0x03}, kSequence, 0, 1, 0};

struct Counts {
    std::uint16_t pre, msg, post;
};

struct Case {
    std::string name;
    std::vector<Cond> conds;
    Bytes input;
    int result;                  // lowest complete condition, -1 none
    std::vector<Counts> counts;  // per condition, from 1
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Engine : public ::testing::TestWithParam<Case> {};

TEST_P(Engine, RecognisesReplyAndSplitsParts)
{
    const auto& c = GetParam();
    TRxCondition set;
    Build(set, c.conds);
    EXPECT_EQ(Feed(set, c.input), c.result);
    for (std::uint16_t n = 1; n <= c.counts.size(); ++n) {
        const auto* item = set.GetConditionPtr(n);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->prechrs, c.counts[n - 1U].pre) << "condition " << n;
        EXPECT_EQ(item->msgchrs, c.counts[n - 1U].msg) << "condition " << n;
        EXPECT_EQ(item->postchrs, c.counts[n - 1U].post) << "condition " << n;
    }
}

// 0x17 is the identification slave; the CRC bytes here are arbitrary, the
// engine does not look at them.
INSTANTIATE_TEST_SUITE_P(
    Replies, Engine,
    ::testing::Values(
        Case{"ModbusWriteNormal", ModbusConds(0x17, 0x06, 7),
             {0x17, 0x06, 0x00, 0x10, 0x12, 0x34, 0xAA, 0xBB}, 1, {{0, 1, 7}, {0, 7, 0}}},
        Case{"ModbusWriteException", ModbusConds(0x17, 0x06, 7), {0x17, 0x86, 0x06, 0xAA, 0xBB}, 2,
             {{0, 5, 0}, {0, 1, 4}}},
        Case{"ModbusWriteCutShort", ModbusConds(0x17, 0x06, 7),
             {0x17, 0x06, 0x00, 0x10, 0x12, 0x34, 0xAA}, -1, {{0, 1, 6}}},
        Case{"ModbusReadTwoRegisters", ModbusConds(0x17, 0x03, 2 * 2 + 4),
             {0x17, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB}, 1, {{0, 1, 8}}},
        // Noise before the slave address counts as pre bytes.
        Case{"ModbusAfterNoise", ModbusConds(0x17, 0x06, 7),
             {0x00, 0xFF, 0x17, 0x06, 0x00, 0x10, 0x12, 0x34, 0xAA, 0xBB}, 1, {{2, 1, 7}}},
        Case{"BootFrameWithDoubledDle", {kBootFrame},
             {0x55, 0x10, 0x02, 0x21, 0x10, 0x10, 0x05, 0x10, 0x03}, 1, {{2, 6, 1}}},
        Case{"BootStartNotInDleDleStx", {kBootFrame}, {0x10, 0x10, 0x02}, -1, {{3, 0, 0}}},
        Case{"BootEndNotInDleDleEtx", {kBootFrame}, {0x10, 0x02, 0x10, 0x10, 0x03}, -1, {{1, 4, 0}}},
        Case{"BootEndFoundInThreeDleEtx", {kBootFrame}, {0x10, 0x02, 0x10, 0x10, 0x10, 0x03}, 1,
             {{1, 4, 1}}},
        Case{"NoStartPatternNeverCompletes", {{{}, kAnyOf, {0x03}, kAnyOf, 0, 0, 0}}, {0x01, 0x03, 0x03},
             -1, {{3, 0, 0}}},
        Case{"NoEndPatternCompletesOnStart", {{{0x01}, kAnyOf, {}, kAnyOf, 0, 1, 0}}, {0x01}, 1,
             {{0, 1, 0}}},
        Case{"AnyOfStartOnSecondByte", {{{0x01, 0x02}, kAnyOf, {}, kAnyOf, 0, 1, 0}}, {0x02}, 1,
             {{0, 1, 0}}},
        // With minmid 3 an end byte is only looked for from the third byte
        // after the start-completing one.
        Case{"MinMidDelaysEndTest", {{{0x01}, kAnyOf, {0x09}, kAnyOf, 0, 3, 1}}, {0x01, 0x09, 0x09},
             -1, {{0, 3, 0}}},
        Case{"MinMidThirdByteTested", {{{0x01}, kAnyOf, {0x09}, kAnyOf, 0, 3, 1}},
             {0x01, 0x09, 0x09, 0x09}, 1, {{0, 3, 1}}},
        // Two identical forms: the first takes the completing byte, the
        // second never sees it and counts one byte behind.
        Case{"IdenticalConditionsFirstWins", {{{0x01}, kAnyOf, {0x02}, kAnyOf, 0, 1, 2},
                                              {{0x01}, kAnyOf, {0x02}, kAnyOf, 0, 1, 2}},
             {0x01, 0x02, 0x07}, 1, {{0, 1, 2}, {0, 2, 0}}},
        // Condition 2 matches first; condition 1's patterns later in the
        // same reply no longer count.
        Case{"SecondMatchesFirstThenFirstPatternIgnored", ModbusConds(0x17, 0x06, 2),
             {0x17, 0x86, 0x06, 0x06, 0xAA}, 2, {{0, 5, 0}, {0, 1, 4}}},
        Case{"MinPreNotReached", {{{0x01}, kAnyOf, {}, kAnyOf, 2, 1, 0}}, {0x00, 0x01, 0x05}, -1,
             {{1, 1, 1}}}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(EngineSet, LimitsAndReset)
{
    TRxCondition set;
    const std::uint8_t pattern[] = {1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 11; ++i) set.PrepRxBuffAdd(7, pattern, kSequence, 7, pattern, kSequence, 0, 0, 0);
    EXPECT_EQ(set.Cond_count(), 10);  // the eleventh is ignored
    const auto* first = set.GetConditionPtr(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->nstart, 5);
    EXPECT_EQ(first->nend, 5);
    EXPECT_EQ(first->startchr[4], 5);
    EXPECT_EQ(first->startchr[5], 0);  // the sixth byte is not read

    for (const std::uint16_t outside : {0, 11, 65535}) {
        EXPECT_EQ(set.GetConditionPtr(outside), nullptr) << outside;
        EXPECT_FALSE(set.CheckRxChars(outside)) << outside;
    }

    Build(set, ModbusConds(0x17, 0x06, 7));
    EXPECT_EQ(Feed(set, {0x17, 0x06, 0x00, 0x10, 0x12, 0x34, 0xAA, 0xBB}), 1);
    set.PrepRxBuffResetFlags();
    for (std::uint16_t n = 1; n <= set.Cond_count(); ++n) {
        const auto* item = set.GetConditionPtr(n);
        EXPECT_FALSE(set.CheckRxChars(n));
        EXPECT_FALSE(item->gotstart || item->gotend);
        EXPECT_EQ(item->prechrs + item->msgchrs + item->postchrs, 0);
        EXPECT_EQ(item->minpost, n == 1 ? 7 : 4);  // the description stays
    }
    // The reset set recognises the next reply like a new one.
    EXPECT_EQ(Feed(set, {0x17, 0x86, 0x02, 0xAA, 0xBB}), 2);
}

}  // namespace
