#pragma once
// Keeps the computer from going to sleep while an upgrade runs: a sleeping
// host drops the USB adapter in the middle of a flash write and leaves the
// unit in its bootloader.
//
// On Linux logind is asked, on the system bus, for a sleep inhibitor lock
// (mode "block"; `systemd-inhibit --list` shows it): the lock is held while
// the descriptor logind hands back is open, and closing it lets sleep come
// again. The request never waits for logind: its answer (or the bus's
// refusal) comes later from the event loop, so make and end the object on a
// thread that runs one (the main thread). Only the process's first
// connection to the bus waits, for the bus itself. The bus is the one DBUS_SYSTEM_BUS_ADDRESS
// names, else the machine's. Ended before logind has answered, the object
// leaves nothing held: the late answer's descriptor is closed as it arrives.
// Without a system bus or without logind nothing is held and the upgrade
// goes on.
//
// On Windows the request belongs to the thread that makes it
// (SetThreadExecutionState): make and end it on the same thread.

#include <QString>

#include <functional>
#include <memory>

namespace platform {

class Keep_Awake {
public:
    // Told once whether sleep is held off, and if not, why in a few plain
    // words for the run's log: during the constructor or later from the
    // event loop, never once the object is gone. It must not end the object.
    using Told = std::function<void(bool held, const QString& why)>;

    explicit Keep_Awake(Told told = {});
    ~Keep_Awake();
    Keep_Awake(const Keep_Awake&) = delete;
    Keep_Awake& operator=(const Keep_Awake&) = delete;

    // Linux: what logind lists for the lock (its "who" and "why"), and how
    // long logind has to answer. It answers at once when it runs; a bus that
    // has to start it first would otherwise keep the call for 25 s.
    static constexpr const char* kWho = "Orvane Firmware Updater";
    static constexpr const char* kWhy = "Reprogramming a unit";
    static constexpr int kAnswer_Ms = 3000;

private:
    struct Lock;
    std::unique_ptr<Lock> lock_;
};

}  // namespace platform
