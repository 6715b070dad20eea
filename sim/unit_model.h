#pragma once
// The unit's behaviour without its line: CPU-1's application (Modbus slave
// with the identification registers, the control register and the two
// programming mailboxes), CPU-1's bootloader, and the two secondary
// processors behind their mailboxes. Each request goes in, the reply bytes
// (if any) come out; what a correct updater never sends is recorded as a
// violation. Single-threaded: the serving thread owns it.

#include "sim/request_kind.h"
#include "sim/request_splitter.h"
#include "sim/unit_options.h"
#include "sim/unit_report.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

// The unit's Modbus slave and its registers.
inline constexpr std::uint8_t kUnitSlave = 23;
inline constexpr std::uint16_t kRegCpu1Model = 0;   // then the CPU-1 version at 1
inline constexpr std::uint16_t kRegHmiModel = 8;    // then the HMI version at 9
inline constexpr std::uint16_t kRegCpu2Model = 10;  // then the CPU-2 version at 11
inline constexpr std::uint16_t kRegControl = 12;    // written with function 103

// Values of the control register.
inline constexpr std::uint16_t kCtrlUpgradeMode = 3187;
inline constexpr std::uint16_t kCtrlBootEnable = 5316;  // CPU-1 starts its bootloader
inline constexpr std::uint16_t kCtrlRestart = 4258;     // the whole unit restarts

// Mailboxes: the HMI's at 16, CPU-2's at 26 in the 10-register form of CPU-1
// firmware before v2.16 and at 32 in the 16-register form from v2.16 on.
inline constexpr std::uint16_t kMailboxFormVersion = 216;
inline constexpr std::uint16_t kHmiMailbox = 16;
inline constexpr std::uint16_t kCpu2MailboxShort = 26;
inline constexpr std::uint16_t kCpu2MailboxLong = 32;
inline constexpr std::uint16_t kMailboxShortSize = 10;
inline constexpr std::uint16_t kMailboxLongSize = 16;
inline constexpr std::uint16_t kMarkerCommand = 92;  // last register of a command block
inline constexpr std::uint16_t kMarkerData = 166;    // last register of a data block
inline constexpr std::uint16_t kCmdBootEnable = 5316;
inline constexpr std::uint16_t kCmdErase = 2934;
inline constexpr std::uint16_t kCmdStartProg = 5072;
inline constexpr std::uint16_t kSecondaryBootModel = 6063;  // what a secondary in boot mode reports

// Status word 0 of a mailbox.
inline constexpr std::uint16_t kStatusDone = 0x8000;
inline constexpr std::uint16_t kStatusCorrupt = 0x4000;
inline constexpr std::uint16_t kStatusBusy = 0x0001;

// Modbus exception codes the unit answers with.
inline constexpr std::uint8_t kExIllegalFunction = 1;
inline constexpr std::uint8_t kExIllegalAddress = 2;
inline constexpr std::uint8_t kExIllegalValue = 3;
inline constexpr std::uint8_t kExDeviceFailure = 4;

// CPU-1 bootloader commands and blocks.
inline constexpr std::uint8_t kBootCmdModel = 0;  // count 2: model; count 0: reset
inline constexpr std::uint8_t kBootCmdWrite = 2;
inline constexpr std::uint8_t kBootCmdErase = 3;
inline constexpr std::uint8_t kBootCmdModeOff = 5;
inline constexpr std::uint8_t kBootCmdVersion = 8;
inline constexpr std::uint32_t kEraseBlock = 512;
inline constexpr std::uint32_t kWriteBlock = 128;

// The deliberate waits a correct updater makes after a request that only the
// unit's answer tells apart (those after a given kind of request are
// counted from the kind).
enum class UpdaterWait { None, BootPoll, StreamStart };

struct Outcome {
    RequestKind kind = RequestKind::Other;
    std::optional<std::vector<std::uint8_t>> reply;  // wire bytes; nullopt: no answer
    UpdaterWait wait = UpdaterWait::None;
};

class UnitModel {
public:
    explicit UnitModel(const UnitOptions& options);

    // The kind of a request, as counting and fault injection see it.
    RequestKind Classify(const Request& request) const;

    // Acts on a request and gives the unit's answer.
    Outcome Handle(const Request& request);

    // A Modbus exception reply to `request` (fault injection); empty for a
    // bootloader request.
    std::vector<std::uint8_t> ExceptionReply(const Request& request, std::uint8_t code) const;

    // The well-formed wrong reply of a frame fault (EmptyFrame, ShortFrame,
    // OtherReply) to `request`, made without acting on it.
    std::vector<std::uint8_t> WrongReply(const Request& request, FaultType type) const;

    // Processors, violations, observations and the upgrade-mode flag.
    void FillReport(UnitReport& report) const;

private:
    enum class Op { None, BootEnable, Erase, StartProg };
    enum class Block : std::uint8_t { Old, Erased, Written };

    struct Secondary {
        const char* name = "";
        ProcessorOptions opt;
        std::uint16_t model = 0;
        std::uint16_t version = 0;
        bool inBoot = false;
        Op op = Op::None;
        unsigned polls = 0;        // status reads spent on the current operation
        unsigned emptyLeft = 0;    // injected empty status replies still to give
        bool corrupt = false;      // the current operation ends in "data corrupt"
        bool reported = false;     // its completion has been read
        bool erased = false;
        bool programmed = false;
        std::uint16_t commandedModel = 0;
        std::optional<std::uint16_t> lastChunk;
        std::vector<std::uint8_t> flash;
        std::vector<std::uint8_t> staging;  // where the data blocks land
    };

    Outcome HandleModbus(const Request& r);
    Outcome HandleBootloader(const Request& r);
    std::optional<std::vector<std::uint8_t>> Read(const std::vector<std::uint8_t>& p);
    std::optional<std::vector<std::uint8_t>> Control(const Request& r);
    std::optional<std::vector<std::uint8_t>> Mailbox(const Request& r, Outcome& o);
    std::optional<std::vector<std::uint8_t>> Command(Secondary& s, const std::vector<std::uint16_t>& v,
                                                     const Request& r);
    std::optional<std::vector<std::uint8_t>> Data(Secondary& s, const std::vector<std::uint16_t>& v,
                                                  const Request& r, Outcome& o);
    std::array<std::uint16_t, 2> StatusWords(Secondary& s);
    std::optional<std::uint16_t> RegisterValue(std::uint16_t reg) const;
    Secondary* MailboxAt(std::uint16_t start);
    const Secondary* MailboxAt(std::uint16_t start) const;
    std::uint16_t MailboxStart(const Secondary& s) const;
    std::uint16_t MailboxSize() const;
    void Reset();
    void RestartUnit();
    bool Cpu1FlashGood() const;
    bool Cpu1ProgramWhole() const;
    void Violation(std::string text);
    void Observation(std::string text);

    UnitOptions opt_;
    bool cpu1Boot_ = false;
    bool bootModeOff_ = false;
    bool upgradeMode_ = false;
    std::uint16_t cpu1Version_ = 0;
    std::vector<std::uint8_t> cpu1Flash_;
    std::vector<Block> cpu1Blocks_;
    Secondary cpu2_;
    Secondary hmi_;
    std::vector<std::uint8_t> previousWire_;
    unsigned sameRun_ = 0;
    unsigned statusReads_ = 0;  // status replies given so far
    std::vector<std::string> violations_;
    std::vector<std::string> observations_;
    std::set<std::string> seenObservations_;
};

}  // namespace sim
