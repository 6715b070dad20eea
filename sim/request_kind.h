#pragma once
// The kinds of request the unit tells apart, for counting, for the reply
// time-outs the updater waits when no answer comes, and for fault injection.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sim {

enum class RequestKind {
    Identify,        // function 3 of the identification registers
    StatusRead,      // function 3 of a mailbox's two status words
    UpgradeMode,     // control register 3187
    BootEnable,      // control register 5316: CPU-1 starts its bootloader
    Restart,         // control register 4258: the unit restarts
    MailboxBootEnable,  // mailbox command 5316: a secondary enters boot mode
    MailboxErase,    // mailbox command 2934
    MailboxStartProg,   // mailbox command 5072
    MailboxData,     // mailbox data block (marker 166)
    BootModel,       // bootloader command 0, count 2
    BootReset,       // bootloader command 0, count 0
    BootWrite,       // bootloader command 2
    BootErase,       // bootloader command 3
    BootModeOff,     // bootloader command 5
    BootVersion,     // bootloader command 8
    Other,           // a well-formed frame the unit does not serve
};

inline constexpr std::size_t kRequestKindCount = static_cast<std::size_t>(RequestKind::Other) + 1;

// Short names used in the report and on the tool's command line
// ("identify", "status", ..., "bl-write", "other").
std::string_view KindName(RequestKind kind);
std::optional<RequestKind> KindFromName(std::string_view name);

// True for the kinds that travel as Modbus frames (an exception reply exists
// only for these).
bool IsModbusKind(RequestKind kind);

// The time-out, in 100 ms ticks, that the updater gives a request of this
// kind before it stops waiting.
int ReplyTimeoutTicks(RequestKind kind);

}  // namespace sim
