#pragma once
// What the virtual unit is: its processors, its bootloader, its timing and
// the faults it is told to make.

#include "sim/request_kind.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

inline constexpr std::size_t kImageSize = 0x10000;  // each processor's 64 KiB address space

struct ProcessorOptions {
    std::uint16_t model = 0;
    std::uint16_t version = 0;      // hundredths: 215 is v2.15
    std::uint16_t newVersion = 0;   // what it reports once reprogrammed and restarted
    bool present = true;            // false: a product without this processor
    bool startInBootMode = false;   // CPU-1 in its bootloader; a secondary reporting 6063
    std::uint32_t progStart = 0;    // program range that is erased and programmed
    std::uint32_t progEnd = 0xFFFF;
    // The package image this processor should end up holding (kImageSize
    // bytes); empty when unknown, and then the flash check is not made.
    std::vector<std::uint8_t> image;
    bool flashHoldsImage = false;   // already programmed with the package
    bool dataCorrupt = false;       // secondaries: erase and programming report data corrupt
};

enum class FaultType {
    Drop,       // the request takes effect but its reply never leaves the unit
    Corrupt,    // the reply goes out with its checksum damaged
    Garbage,    // noise bytes go out before the reply
    Exception,  // a Modbus exception reply instead of acting (Modbus kinds only)
    // Well formed, checksum good, and wrong: what a confused or half-reset
    // unit sends instead of acting on the request.
    EmptyFrame,   // bootloader: 10 02 10 03, no command, count or checksum
    ShortFrame,   // bootloader: command and count, one data byte fewer than the reply has
    OtherReply,   // bootloader: another command's reply; Modbus read: another register count
    // The request takes effect; its reply leaves only once the next request
    // has arrived, just ahead of that one's reply: after the updater's time-out.
    // On an emulated wire the held reply reaches the updater whole before
    // the first byte of the one behind it.
    Late,
    // Noise bytes follow the reply a moment after it has reached the
    // updater: bytes past a complete frame, as a reply longer than expected
    // or line noise leaves them.
    Trailing,
};

// Whether the unit can make `type` on a request of `kind`: an exception
// reply exists only for Modbus requests, the frame faults only for the
// bootloader's, another register count only for reads; the reset has no
// reply of its own to damage or hold back.
bool FaultFits(FaultType type, RequestKind kind);

struct Fault {
    FaultType type = FaultType::Drop;
    RequestKind kind = RequestKind::Identify;
    unsigned n = 1;  // the n-th request of that kind, counting from 1
};

struct UnitOptions {
    ProcessorOptions cpu1{6101, 215, 230, true, false, 0x0800, 0xFFFF, {}, false, false};
    ProcessorOptions cpu2{6087, 200, 224, true, false, 0x1000, 0xFFFF, {}, false, false};
    ProcessorOptions hmi{6030, 110, 112, true, false, 0x1000, 0xFFFF, {}, false, false};
    std::uint16_t bootloaderModel = 0;  // 0: the CPU-1 model
    std::uint16_t bootloaderVersion = 105;

    unsigned baud = 115200;            // for wire times, emulated or only reported
    bool emulateWire = false;          // each byte costs 10 bit times each way
    std::chrono::milliseconds processingDelay{0};
    unsigned statusPolls = 2;          // status reads before an operation completes
    std::chrono::milliseconds readInterval{10};  // the updater's, counted once per reply
    std::chrono::milliseconds frameGap{50};      // silence that ends an incomplete frame
    // Behind a virtual FTDI adapter: replies reach the updater in the chip's
    // USB packets, with the latency timer read from this file (its sysfs
    // latency_timer) for each reply. Empty: every reply leaves in one write.
    std::string adapterLatencyFile;

    std::vector<Fault> faults;
    std::optional<unsigned> silenceAfter;  // answer nothing after this many requests
    std::optional<unsigned> unplugAfter;   // close the line when the request after these arrives
    unsigned emptyStatusReplies = 0;       // status 0,0 this many times after each command
    bool statusStuck = false;              // operations stay "in progress" for ever
    bool statusWanders = false;            // ...with an address that steps back and forth, no further
    // The status faults (dataCorrupt, emptyStatusReplies, statusStuck) begin
    // with this status read of the run, counting from 1; the reads before it
    // are answered as a sound processor would. A data-corrupt processor
    // reports it from then on, in place of "busy" or "done".
    unsigned statusFaultsFrom = 1;
    bool answerReset = false;              // the bootloader replies to its reset
    // Keep every request taken, with the silence before it and the length of
    // its answer (UnitReport::taken): a bare master can replay the run.
    bool recordRequests = false;
};

}  // namespace sim
