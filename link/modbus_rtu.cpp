#include "link/modbus_rtu.h"

#include "comms/kbrn_comms.h"
#include "comms/rx_condition.h"
#include "link/modbus_frames.h"

#include <QPointer>

#include <vector>

namespace {

// The component's one attached condition set belongs to the exchange in
// progress; this holds it for one request and gives it back on every path,
// also when an exception passes. A component destroyed during the wait is
// not touched again.
class Exchange {
public:
    explicit Exchange(comms::TKbrnComms* c) : comms_(c) {}
    ~Exchange()
    {
        // One read of the guarded pointer per use: the optimiser cannot see
        // that two reads of a QPointer agree, and warns of a null access.
        comms::TKbrnComms* const c = comms_.data();
        if (c == nullptr) return;
        if (attached_) c->DetachCond();
        c->Busy_Flag = false;
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // False when there is no component or it is busy with another request
    // (a click or step handled during that request's wait): nothing is sent.
    bool Begin()
    {
        comms::TKbrnComms* const c = comms_.data();
        if (c == nullptr || c->Busy_Flag) {
            comms_ = nullptr;  // the outer exchange keeps its flag and conditions
            return false;
        }
        c->Busy_Flag = true;
        return true;
    }

    // Accepts the normal reply (condition 1: slave address ... function code,
    // `normalPost` bytes from the function code on) and the exception reply
    // (condition 2: slave address ... function code | 0x80, 4 bytes on).
    int Run(const std::vector<std::uint8_t>& request, std::uint8_t slave, std::uint8_t function,
            std::uint16_t normalPost, std::uint16_t timeout)
    {
        const std::uint8_t start[1] = {slave};
        const std::uint8_t normal[1] = {function};
        const std::uint8_t exception[1] = {static_cast<std::uint8_t>(function | MB_Exception_Bit)};
        cond_.PrepRxBuffNew();
        cond_.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, normal, comms::kAnyOf, 0, 1, normalPost);
        cond_.PrepRxBuffAdd(1, start, comms::kAnyOf, 1, exception, comms::kAnyOf, 0, 1, 4);
        // Nothing before the wait handles events, so the component Begin
        // found is still there.
        comms::TKbrnComms* const c = comms_.data();
        if (c == nullptr) return comms::kRxNoResult;
        c->AttachCond(&cond_);
        attached_ = true;
        c->ClearFlags();
        c->SendCommData(request.data(), static_cast<std::uint16_t>(request.size()), timeout);
        return c->WaitForResult();
    }

    comms::TKbrnComms* Component() const { return comms_; }

private:
    QPointer<comms::TKbrnComms> comms_;
    comms::TRxCondition cond_;
    bool attached_ = false;
};

constexpr std::uint16_t kWriteReplyPost = 7;  // function, 4 echoed bytes, CRC

}  // namespace

int MB_Write_Single(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t reg,
                    std::uint16_t value, std::uint16_t timeout)
{
    Exchange x(comms);
    if (!x.Begin()) return -1;
    return x.Run(MB_Write_Single_Frame(slave, function, reg, value), slave, function, kWriteReplyPost, timeout);
}

int MB_Write_Multi(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                   std::uint16_t count, std::span<const std::uint16_t> values, std::uint16_t timeout)
{
    const auto request = MB_Write_Multi_Frame(slave, function, first, count, values);
    if (request.empty()) return -1;  // more than the 70-byte frame holds
    Exchange x(comms);
    if (!x.Begin()) return -1;
    return x.Run(request, slave, function, kWriteReplyPost, timeout);
}

int MB_Read_Regs(comms::TKbrnComms* comms, std::uint8_t slave, std::uint8_t function, std::uint16_t first,
                 std::uint16_t count, std::uint16_t timeout, std::span<std::uint16_t> values)
{
    Exchange x(comms);
    if (!x.Begin()) return -1;
    // Byte count, 2n data bytes and the CRC follow the function code.
    const auto post = static_cast<std::uint16_t>(2u * count + 4u);
    int result = x.Run(MB_Read_Frame(slave, function, first, count), slave, function, post, timeout);
    comms::TKbrnComms* c = x.Component();
    if (result == 1 && c) {
        // Everything from the slave address on; one byte more for the
        // terminator the component writes behind the copy.
        std::vector<std::uint8_t> reply(std::size_t{c->pRxBuffSize} + 1u);
        const std::uint16_t m = c->GetReply(1, reply.data(), c->pRxBuffSize, 0, -1, -1);
        // A reply cut short or failing its CRC is no reply: the caller must
        // never take stale or zero registers for the unit's answer.
        if (!MB_Take_Read_Reply(std::span(reply).first(std::min<std::size_t>(m, c->pRxBuffSize)), count, values))
            result = 0;
    }
    return result;
}
