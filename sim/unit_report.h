#pragma once
// What the unit saw and what a perfect updater would have needed: the final
// report of a virtual unit.

#include "sim/request_kind.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ProcessorReport {
    std::string name;           // "CPU-1", "CPU-2", "HMI"
    std::uint16_t model = 0;    // as the identification registers now report it
    std::uint16_t version = 0;
    std::string mode;           // "application", "bootloader", "absent"
    // Flash equals the package image over the program range; nullopt when
    // no image was given.
    std::optional<bool> flashMatchesImage;
};

// The least time the run could have taken, item by item, in milliseconds.
struct ProtocolFloor {
    double requestWireMs = 0;     // every request at the emulated baud rate
    double replyWireMs = 0;       // every reply (and injected noise)
    double processingMs = 0;      // the unit's processing delay per reply
    double readIntervalMs = 0;    // one updater read interval per reply
    double upgradeModeWaitMs = 0; // 150 ms after each upgrade-mode command
    double restartWaitMs = 0;     // 150 ms after each restart command
    double resetWaitMs = 0;       // 8 s after each CPU-1 reset
    double bootPollWaitMs = 0;    // 100 ms per answered secondary boot-enable
    double streamStartWaitMs = 0; // 100 ms at the start of each data stream
    double timeoutMs = 0;         // the full time-out of every unanswered request
    double adapterMs = 0;         // the USB adapter's hand-over delays after each reply's last byte
    // How long after its due time each reply's last write went out: the
    // unit's thread woken late. On a virtual machine whose processors halt
    // when idle, a wake-up after a few milliseconds of rest can come
    // milliseconds late, and no updater could have had the reply sooner.
    double unitLateMs = 0;

    double TotalMs() const;
};

// One request as the unit took it.
struct Taken_Request {
    // The line's silence before its first byte: since the last byte of the
    // reply before, or since the start of the request before when that had
    // no answer (0 for the first).
    double pauseMs = 0;
    std::vector<std::uint8_t> wire;  // as received
    std::size_t replyBytes = 0;      // the answer that went out (0: none)
};

struct UnitReport {
    std::array<ProcessorReport, 3> processors;  // CPU-1, CPU-2, HMI
    std::array<unsigned, kRequestKindCount> requests{};
    unsigned unanswered = 0;
    unsigned badFrames = 0;       // runs of bytes that formed no request
    std::size_t noiseBytes = 0;
    std::size_t lostReplyBytes = 0;  // replies the line could not take
    std::vector<std::string> violations;    // what a correct updater never sends
    std::vector<std::string> observations;  // allowed, but worth knowing
    bool upgradeMode = false;
    bool unplugged = false;
    ProtocolFloor floor;
    std::vector<Taken_Request> taken;  // with UnitOptions::recordRequests only

    unsigned RequestCount(RequestKind kind) const { return requests[static_cast<std::size_t>(kind)]; }
};

// The report as a JSON object (the tool's output).
std::string ToJson(const UnitReport& report);

// The requests taken, one line each: the pause in milliseconds, the bytes in
// hex without spaces, the reply's length ("1.803 170300000002C6FD 9").
std::string Taken_Text(const std::vector<Taken_Request>& taken);

}  // namespace sim
