#pragma once
// A simulated Orvane on a pseudo-terminal: the updater opens slavePath() as
// its serial port; the unit serves the master end on a thread of its own.

#include "sim/unit_options.h"
#include "sim/unit_report.h"

#include <memory>
#include <string>

namespace sim {

class VirtualUnit {
public:
    explicit VirtualUnit(UnitOptions options);
    ~VirtualUnit();
    VirtualUnit(const VirtualUnit&) = delete;
    VirtualUnit& operator=(const VirtualUnit&) = delete;

    // Opens the pseudo-terminal pair (raw, 115200 8N1) and starts serving.
    // The unit keeps its own descriptor of the slave end, so the updater may
    // close and reopen the port. Throws std::system_error when the pair or
    // the thread cannot be made, std::invalid_argument for impossible options.
    void start();

    // The device path the updater opens; empty before start().
    std::string slavePath() const;

    // Ends serving and releases the line; returns once the thread has ended.
    // Safe to call more than once, and without start().
    void stop();

    // True while a request is on its way into the unit or a reply on its way
    // out (received or being made, waiting for its time, or not yet read
    // from the line): the unit owes the updater an answer it is giving. A
    // reply the unit withholds does not count. Thread-safe.
    bool answering() const;

    // What the unit has seen so far (final once stopped). Thread-safe.
    UnitReport report() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
