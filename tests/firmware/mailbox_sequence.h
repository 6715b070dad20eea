#pragma once
// The order in which the upgrade drives one secondary processor through its
// mailbox, for tests of the mailbox operations: boot mode (the command again
// before every status read), the image stream, the erase and the
// programming, each followed to completion through the status words.
//
// `Ops` provides BootEnable2(), SendProgData2(), Erase(), StartProg(),
// Status(sw) and Wait(ms), each as the system calls it.

#include "firmware/mailbox.h"

#include <array>
#include <cstdint>
#include <string>

namespace mailboxtest {

// As many empty status replies in a row as the upgrade tolerates.
inline constexpr int kPoll_Limit = 100;

// Reads the status until the operation completes: "" then, otherwise what
// went wrong.
template <typename Ops>
std::string Follow(Ops& ops, const char* what)
{
    for (int empty = 0; empty < kPoll_Limit;) {
        std::array<std::uint16_t, 2> sw{};
        const int r = ops.Status(sw);
        if (r != 1) return std::string(what) + ": status read gave " + std::to_string(r);
        switch (firmware::Decode_Status(sw[0], sw[1])) {
        case firmware::Mailbox_Status::Complete: return "";
        case firmware::Mailbox_Status::Corrupt: return std::string(what) + ": data corrupt";
        case firmware::Mailbox_Status::None: ++empty; break;
        case firmware::Mailbox_Status::In_Progress: empty = 0; break;
        }
    }
    return std::string(what) + ": no status";
}

// "" when the processor ends programmed, otherwise the step that failed.
template <typename Ops>
std::string Program_Secondary(Ops& ops)
{
    for (int empty = 0;; ++empty) {
        if (empty == kPoll_Limit) return "boot mode: no status";
        const int r = ops.BootEnable2();
        if (r != 1) return "boot mode: command gave " + std::to_string(r);
        ops.Wait(100);
        std::array<std::uint16_t, 2> sw{};
        if (ops.Status(sw) != 1) return "boot mode: status read failed";
        if (sw[0] & firmware::kMailbox_Status_Done) break;
    }
    if (const int r = ops.SendProgData2(); r != 1) return "stream gave " + std::to_string(r);
    if (const int r = ops.Erase(); r != 1) return "erase command gave " + std::to_string(r);
    if (auto e = Follow(ops, "erase"); !e.empty()) return e;
    if (const int r = ops.StartProg(); r != 1) return "programming command gave " + std::to_string(r);
    return Follow(ops, "programming");
}

}  // namespace mailboxtest
