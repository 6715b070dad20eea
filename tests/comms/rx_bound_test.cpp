// The receive path's bound: while the main thread handles nothing, the
// receive thread stops reading once more than kRxBound waits unhandled, says
// so once, and reads on as blocks are handled, every byte in order; a stop
// while it waits for room ends it at once.
#include "comms/rx_thread.h"
#include "platform/serial_port.h"
#include "tests/comms/pty_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using testsupport::Bytes;

// The main thread's side, as the serial component has it: each block's
// bytes taken off the count of unhandled ones, and the thread told.
class Receiver : public QObject {
public:
    explicit Receiver(comms::TLine_State& line) : line_(line) {}
    bool event(QEvent* e) override
    {
        if (e->type() == comms::kOverrunEvent) {
            ++overruns;
            return true;
        }
        if (e->type() != comms::kReceiveDataEvent) return QObject::event(e);
        const auto& block = static_cast<const comms::TRxBlockEvent&>(*e).Block;
        received.insert(received.end(), block.begin(), block.end());
        line_.unhandled.fetch_sub(static_cast<std::size_t>(block.size()));
        if (thread) thread->Room();
        return true;
    }
    comms::TRxThread* thread = nullptr;
    Bytes received;
    int overruns = 0;

private:
    comms::TLine_State& line_;
};

// The unit's end of the line sends `bytes` from a thread of its own, as
// fast as the line takes them, until done or told to stop.
class Flood {
public:
    Flood(const testsupport::PtyPair& unit, Bytes bytes)
        : thread_([this, fd = unit.UnitFd(), bytes = std::move(bytes)] {
              std::size_t done = 0;
              while (done < bytes.size() && !stop_) {
                  const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                  if (n > 0) {
                      done += static_cast<std::size_t>(n);
                      continue;
                  }
                  pollfd p{fd, POLLOUT, 0};
                  ::poll(&p, 1, 20);
              }
          })
    {
    }
    ~Flood()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Bytes Pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return b;
}

struct Open_Line {
    testsupport::PtyPair unit;
    platform::SerialPort port;
    comms::TLine_State line;
    std::atomic<std::uint32_t> sends{0};
    Receiver receiver{line};
    Open_Line()
    {
        if (port.Open_Path(unit.PortPath()) != platform::OpenResult::Ok) throw std::runtime_error("open failed");
        port.Configure({115200, 8, 0, 0});
    }
    // Until the receive thread waits for room; false when it never does.
    bool Held() const
    {
        const QDeadlineTimer deadline(10000);
        while (!line.held.load()) {
            if (deadline.hasExpired()) return false;
            ::usleep(1000);
        }
        return true;
    }
};

TEST(Receive_Bound, ReadingStopsAtTheBoundAndGoesOnAsBlocksAreHandled)
{
    Open_Line o;
    comms::TRxThread thread(o.port, 0, &o.receiver, 1, o.sends, o.line);
    o.receiver.thread = &thread;
    ASSERT_TRUE(thread.Start());
    const Bytes sent = Pattern(5 * comms::kRxBound);
    Flood flood(o.unit, sent);

    ASSERT_TRUE(o.Held());
    const std::size_t held = o.line.unhandled.load();
    EXPECT_GT(held, comms::kRxBound);
    EXPECT_LE(held, comms::kRxBound + comms::kRxReadSize);
    // Held means held: nothing more is read while nobody handles a block.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(o.line.unhandled.load(), held);

    const QDeadlineTimer deadline(30000);
    while (o.receiver.received.size() < sent.size() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(o.receiver.received == sent) << o.receiver.received.size() << " of " << sent.size();
    EXPECT_EQ(o.receiver.overruns, 1);
    EXPECT_EQ(o.line.unhandled.load(), 0u);
}

TEST(Receive_Bound, AStopWhileWaitingForRoomEndsTheThread)
{
    Open_Line o;
    comms::TRxThread thread(o.port, 0, &o.receiver, 1, o.sends, o.line);
    ASSERT_TRUE(thread.Start());
    Flood flood(o.unit, Pattern(5 * comms::kRxBound));
    ASSERT_TRUE(o.Held());
    thread.Stop();  // returns: the test's time-out would say otherwise
    EXPECT_FALSE(o.line.held.load());
}

}  // namespace
