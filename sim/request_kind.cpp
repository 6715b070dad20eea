/*
 * Maps request kinds to their short names and back, and sorts them into Modbus and bootloader
 * kinds. It also decides which injected fault types can apply to a kind and gives each kind's
 * reply time-out. Every function depends on the order of the RequestKind enumerators.
 */
#include "sim/request_kind.h"

#include "sim/unit_options.h"

#include <array>

namespace sim {
namespace {

// Indexed by the enum value, so the names must follow RequestKind's order exactly.
constexpr std::array<std::string_view, kRequestKindCount> kNames = {
    "identify",   "status",      "upgrade-mode", "boot-enable", "restart",  "mb-boot-enable",
    "mb-erase",   "mb-start-prog", "mb-data",    "bl-model",    "bl-reset", "bl-write",
    "bl-erase",   "bl-boot-off", "bl-version",   "other",
};

}  // namespace

std::string_view KindName(RequestKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// A linear search over the names. A name that matches no kind yields nullopt.
std::optional<RequestKind> KindFromName(std::string_view name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<RequestKind>(i);
    return std::nullopt;
}

bool IsModbusKind(RequestKind kind)
{
    // Uses enum order: Identify through MailboxData are the Modbus kinds, and every bootloader
    // kind lies between MailboxData and Other.
    return kind <= RequestKind::MailboxData || kind == RequestKind::Other;
}

// Exception replies fit only Modbus kinds. Empty and short frames fit only bootloader kinds other
// than the reset. A different reply fits those kinds plus identify and status reads. Late and
// trailing replies fit every kind except the reset, and drop, corrupt and garbage fit every kind.
bool FaultFits(FaultType type, RequestKind kind)
{
    const bool bootloader = !IsModbusKind(kind) && kind != RequestKind::BootReset;
    switch (type) {
    case FaultType::Exception: return IsModbusKind(kind);
    case FaultType::EmptyFrame:
    case FaultType::ShortFrame: return bootloader;
    case FaultType::OtherReply:
        return bootloader || kind == RequestKind::Identify || kind == RequestKind::StatusRead;
    case FaultType::Late:
    case FaultType::Trailing: return kind != RequestKind::BootReset;
    case FaultType::Drop:
    case FaultType::Corrupt:
    case FaultType::Garbage: return true;
    }
    return false;
}

// In 100 ms ticks, 30 is 3 s for commands that restart or rewrite, 10 is 1 s for the bootloader's
// model and version queries, and 15 is 1.5 s for the rest.
int ReplyTimeoutTicks(RequestKind kind)
{
    switch (kind) {
    case RequestKind::UpgradeMode:
    case RequestKind::Restart:
    case RequestKind::MailboxBootEnable:
    case RequestKind::BootReset:
    case RequestKind::BootWrite:
    case RequestKind::BootErase:
    case RequestKind::BootModeOff:
        return 30;
    case RequestKind::BootModel:
    case RequestKind::BootVersion:
        return 10;
    default:
        return 15;
    }
}

}  // namespace sim
