#pragma once
// Programming CPU-2 and the HMI through their mailboxes on CPU-1's slave,
// over the serial Modbus RTU link. For one processor the sequencer calls, in
// order: Send_MB_BootEnable2 and a status read until the status says
// complete; Send_MB_SendProgData2; Send_MB_Erase_Prog and status reads until
// complete; Send_MB_Start_Prog and status reads until complete.
//
// Every operation returns the register-access result of its last request:
// 1 = success (the only value callers accept), 2 an exception reply, 0 no
// sound reply, -1 not sent (also for a slot other than 2 or 3).
// `n` is the processor slot: 2 = CPU-2, 3 = HMI. The mailbox form follows
// FW_Version[1], the CPU-1 firmware running at the time of the call.

#include "firmware/mailbox.h"
#include "firmware/slot_state.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace comms {
class TKbrnComms;
}
namespace platform {
class Progress_List;
}

namespace firmware {

// Round-trip times of data-block writes, in seconds.
struct Round_Trip {
    double Elapsed = 0;   // the write just made
    double Longest = 0;   // since the statistics were last reset
    double Shortest = 0;
};

// What the data stream needs of the window: its message-pumping delay, its
// interval timer and the place the round-trip figures are shown. An empty
// member does nothing (no wait, no timing, nothing shown).
struct Transfer_Hooks {
    std::function<void(std::int32_t ms)> Delay;     // waits while events are processed
    std::function<void()> Timer_Reset;              // forgets longest and shortest
    std::function<void()> Timer_Start;
    std::function<Round_Trip()> Timer_Read;         // the time since the start; updates the statistics
    std::function<void(const Round_Trip&)> Show;
};

// Write the enter-boot-mode, erase or start-programming block (the last two
// carry the image CRC), up to five attempts until one is acknowledged.
int Send_MB_BootEnable2(comms::TKbrnComms* cport, const Slot_State& s, int n);
int Send_MB_Erase_Prog(comms::TKbrnComms* cport, const Slot_State& s, int n);
int Send_MB_Start_Prog(comms::TKbrnComms* cport, const Slot_State& s, int n);

// Streams every whole chunk of the slot's program range (a shorter remainder
// is not sent), each written until acknowledged; five failures in a row end
// the stream with the fifth failure's result. The last progress-list line's
// bar follows the chunks acknowledged. 1 also for an empty range.
int Send_MB_SendProgData2(comms::TKbrnComms* cport, const Slot_State& s, int n, platform::Progress_List& progress,
                          const Transfer_Hooks& hooks);

// Reads the two status words, up to five attempts. `sw` is zeroed first and
// holds the words only when 1 is returned: a failed or short read never
// leaves an earlier operation's "complete" behind.
int Get_MB_Status_Words(comms::TKbrnComms* cport, const Slot_State& s, int n, std::array<std::uint16_t, 2>& sw);

// MB_Write_Multi timed: the interval timer runs from just before the request
// to just after its reply (or time-out), and the figures go to hooks.Show.
int Send_MB_Multi_Timed(comms::TKbrnComms* cport, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                        std::uint16_t count, std::span<const std::uint16_t> values, std::uint16_t timeout,
                        const Transfer_Hooks& hooks);

}  // namespace firmware
