#pragma once
// The serial component opened on a pseudo-terminal whose far end stays
// silent: the fuzzer hands it the unit's bytes itself, as the blocks the
// receive thread would have posted, so every input runs the component's own
// receive path (ring buffer, condition feeding, completion) without a unit.

#include "comms/kbrn_comms.h"
#include "comms/rx_thread.h"
#include "tests/comms/pty_fixture.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

namespace fuzz {

// The application object posted events and timers need; made once.
inline void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "orvane_fuzz";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

class Line {
public:
    // `port` must be distinct per line of the process; `ringSize` is the
    // component's receive-buffer size.
    Line(unsigned port, std::uint16_t ringSize) : ports_({{port, unit_.PortPath()}})
    {
        comms.pCommPort = static_cast<comms::TComport>(port - 1);
        comms.pBaudRate = 115200;
        comms.pRxBuffSize = ringSize;
        if (!comms.OpenComm()) std::abort();
        // The component's receiver of blocks is its child that is not its
        // reply timer.
        for (QObject* child : comms.findChildren<QObject*>(Qt::FindDirectChildrenOnly)) {
            if (auto* t = qobject_cast<QTimer*>(child)) {
                timer_ = t;
            } else {
                receiver_ = child;
            }
        }
        if (receiver_ == nullptr || timer_ == nullptr) std::abort();
    }

    // Delivers one block now, as the receive thread's message would.
    void Deliver(const std::vector<std::uint8_t>& block)
    {
        comms::TRxBlockEvent e(kOpenNumber, Bytes(block));
        QCoreApplication::sendEvent(receiver_, &e);
    }
    // Queues one block for the next wait to handle.
    void Post(const std::vector<std::uint8_t>& block)
    {
        QCoreApplication::postEvent(receiver_, new comms::TRxBlockEvent(kOpenNumber, Bytes(block)));
    }
    // Lets the reply timer tick on every turn of the event loop instead of
    // every 100 ms, so an input that completes nothing times out at once.
    void FastTicks()
    {
        // Every send restarts the timer at the scaled tick: scale it to 0.
        comms::TKbrnComms::Set_Tick_Scale(1e-6);
        timer_->setInterval(0);
    }
    // Throws away what the updater wrote to the unit.
    void DrainRequests() { unit_.Read(1u << 20, 0); }

private:
    // The line is opened once, so its blocks carry open number 1.
    static constexpr std::uint32_t kOpenNumber = 1;

    static QByteArray Bytes(const std::vector<std::uint8_t>& b)
    {
        return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
    }

    // Declared before the component, so the port closes before its far end.
    testsupport::PtyPair unit_;
    testsupport::ScopedComPorts ports_;

public:
    comms::TKbrnComms comms;

private:
    QObject* receiver_ = nullptr;
    QTimer* timer_ = nullptr;
};

// One line per ring size, on COM1, COM2, ..., opened once for the whole run.
class Lines {
public:
    enum class Ticks { Real, Fast };
    Lines(std::initializer_list<std::uint16_t> ringSizes, Ticks ticks)
    {
        EnsureApplication();
        unsigned port = 1;
        for (std::uint16_t size : ringSizes) {
            lines_.push_back(std::make_unique<Line>(port++, size));
            if (ticks == Ticks::Fast) lines_.back()->FastTicks();
        }
    }
    // The line an input's selector byte picks.
    Line& Pick(std::uint8_t selector) { return *lines_[selector % lines_.size()]; }

private:
    std::vector<std::unique_ptr<Line>> lines_;
};

}  // namespace fuzz
