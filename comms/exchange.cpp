#include "comms/exchange.h"

namespace comms {

TExchange::TExchange(TKbrnComms* component) : component_(component)
{
    if (component != nullptr && !component->Busy_Flag) {
        component->Busy_Flag = true;
        taken_ = true;
    }
}

TExchange::~TExchange()
{
    // One read of the guarded pointer per use: the optimiser cannot see that
    // two reads of a QPointer agree.
    TKbrnComms* const c = Component();
    if (c == nullptr) return;
    if (attached_) c->DetachCond();
    c->Busy_Flag = false;
}

std::int32_t TExchange::Send_And_Wait(TRxCondition& cond, const std::uint8_t* frame, std::uint16_t length,
                                      std::uint16_t timeout)
{
    TKbrnComms* const c = Component();
    if (c == nullptr) return kRxNoResult;
    c->AttachCond(&cond);
    attached_ = true;
    c->ClearFlags();
    c->SendCommData(frame, length, timeout);
    return c->WaitForResult();
}

}  // namespace comms
