#pragma once
// One request and its reply on the serial component, one at a time.
//
// The component holds a single attached condition set, so only one request
// may be under way; a request started from a handler that runs during
// another request's wait must not take it over. An exchange takes the
// component (Busy_Flag) when it is there and idle, attaches the caller's
// conditions for the send and the wait, and gives everything back on every
// path, also when an exception passes. The wait handles events, so the
// component may be destroyed meanwhile: it is then never touched again.

#include "comms/kbrn_comms.h"
#include "comms/rx_condition.h"

#include <QPointer>

#include <cstdint>

namespace comms {

class TExchange {
public:
    // Takes `component` when it exists and no other exchange holds it.
    explicit TExchange(TKbrnComms* component);
    ~TExchange();
    TExchange(const TExchange&) = delete;
    TExchange& operator=(const TExchange&) = delete;

    // False when the component was missing or busy: nothing may be sent.
    bool Taken() const { return taken_; }

    // Attaches `cond` (which must outlive the exchange), sends the frame and
    // waits: the component's wait result (n >= 1 the condition that
    // completed, 0 time-out, -1/-2 no port). -1 when not taken.
    std::int32_t Send_And_Wait(TRxCondition& cond, const std::uint8_t* frame, std::uint16_t length,
                               std::uint16_t timeout);

    // The component, or nullptr when it was not taken or is gone.
    TKbrnComms* Component() const { return taken_ ? component_.data() : nullptr; }

private:
    QPointer<TKbrnComms> component_;
    bool taken_ = false;
    bool attached_ = false;
};

}  // namespace comms
