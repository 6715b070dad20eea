/*
 * Gives each test a started virtual unit built from its options and a pseudo-terminal peer on that
 * unit's slave path. Call Start before Finish, which closes the peer, stops the unit and returns
 * its report.
 */
#pragma once
// A started virtual unit and the updater's end of its line.

#include "sim/virtual_unit.h"
#include "tests/sim/pty_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace simtest {

class UnitFixture : public ::testing::Test {
protected:
    void Start(sim::UnitOptions options = {})
    {
        unit_ = std::make_unique<sim::VirtualUnit>(std::move(options));
        unit_->start();
        peer_ = std::make_unique<PtyPeer>(unit_->slavePath());
    }

    sim::UnitReport Finish()
    {
        // The peer goes first, so the unit is stopped only after its line is closed.
        peer_.reset();
        unit_->stop();
        return unit_->report();
    }

    static bool Mentions(const std::vector<std::string>& lines, const std::string& part)
    {
        // True when any line contains part as a substring; an empty list gives false.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    std::unique_ptr<sim::VirtualUnit> unit_;
    std::unique_ptr<PtyPeer> peer_;
};

}  // namespace simtest
