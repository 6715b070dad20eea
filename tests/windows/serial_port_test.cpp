// The serial port and the receive path on two COM ports joined back to back.
// Under Wine the runner makes them from pseudo-terminals (com_pair.py) and
// names them in ORVANE_TEST_COM_A and ORVANE_TEST_COM_B; on a Windows machine
// a null-modem pair or a virtual pair (com0com) does. Without them the tests
// are skipped (which the Wine runner counts as a failure).
#include "platform/port_claim.h"
#include "platform/receive_wait.h"
#include "platform/serial_port.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::OpenResult;
using Wake = platform::Receive_Wait::Wake;
using Clock = std::chrono::steady_clock;

// A wait that must end on its own ends well within this; only exceeded
// when it hangs.
constexpr int kBound_Ms = 5000;
// The silence that ends a burst: the read interval, with room for Wine's
// relay of the bytes between the two pseudo-terminals.
constexpr int kInterval_Ms = 50;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t first)
{
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class Com_Pair : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* a = std::getenv("ORVANE_TEST_COM_A");
        const char* b = std::getenv("ORVANE_TEST_COM_B");
        if (a == nullptr || b == nullptr) GTEST_SKIP() << "ORVANE_TEST_COM_A and ORVANE_TEST_COM_B name no ports";
        nameA = a;
        nameB = b;
        ASSERT_EQ(portA.Open(nameA), OpenResult::Ok) << nameA;
        ASSERT_EQ(portB.Open(nameB), OpenResult::Ok) << nameB;
        for (platform::SerialPort* port : {&portA, &portB}) {
            port->Configure({115200, 8, 0, 0});
            port->Set_Dtr(true);  // refused under Wine; harmless
            port->Purge(false);
        }
    }

    // What the receive thread makes of a burst once its first bytes are
    // there: reads until the line has been silent for the interval.
    static std::vector<std::uint8_t> Read_Burst(platform::Receive_Wait& wait)
    {
        std::vector<std::uint8_t> got;
        std::uint8_t buffer[16384];
        for (;;) {
            const long n = wait.Read(buffer, sizeof buffer);
            EXPECT_GE(n, 0);
            if (n < 0) break;
            got.insert(got.end(), buffer, buffer + n);
            if (wait.Wait(kInterval_Ms) != Wake::Bytes) break;
        }
        return got;
    }

    // Sleeps in steps until the port holds `n` unread bytes or the bound passes.
    static bool Until_Queued(platform::Port_Handle port, std::size_t n)
    {
        const auto giveUp = Clock::now() + std::chrono::milliseconds(kBound_Ms);
        while (platform::Unread_Bytes(port) < n) {
            if (Clock::now() > giveUp) return false;
            ::Sleep(5);
        }
        return true;
    }

    std::string nameA, nameB;
    platform::SerialPort portA, portB;
};

bool Under_Wine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows' serial drivers refuse a second open of a port that is open.
TEST_F(Com_Pair, ASecondOpenIsRefused)
{
    if (Under_Wine())
        GTEST_SKIP() << "Wine opens a COM port's pseudo-terminal for everyone who asks, so the exclusive open "
                        "cannot be shown there; the port claim's named mutex across two processes is tested by "
                        "Port_Claim.AnotherProcessFindsItTakenUntilReleased";
    platform::SerialPort second;
    EXPECT_EQ(second.Open(nameA), OpenResult::InUse);
    EXPECT_FALSE(second.IsOpen());
}

TEST_F(Com_Pair, APortClosedOpensAgainAndANameWithoutAPortIsNoDevice)
{
    portA.Close();
    platform::SerialPort again;
    EXPECT_EQ(again.Open(nameA), OpenResult::Ok);
    const platform::LineSettings s = platform::ReadLineSettings(again.Handle());
    EXPECT_GT(s.baudRate, 0u);
    EXPECT_EQ(platform::SerialPort().Open("COM250"), OpenResult::NoDevice);
}

TEST_F(Com_Pair, TheClaimOutlivesThePortsClose)
{
    const std::string path = platform::Port_Device_Path(nameA);
    platform::Port_Claim ours, theirs;
    ASSERT_EQ(ours.Take(path), platform::Claim_Result::Ours);
    portA.Close();
    EXPECT_EQ(theirs.Take(path), platform::Claim_Result::In_Use);
    EXPECT_EQ(portA.Open(nameA), OpenResult::Ok);
    ours.Release();
    EXPECT_EQ(theirs.Take(path), platform::Claim_Result::Ours);
}

// The receive path's edge cases: what the peer sends, and when, against what
// one wait reports and what the reads then collect.
TEST_F(Com_Pair, TheReceiveWaitReportsWhatTheLineDid)
{
    enum class Peer { Silent, Sends_Before_Wait, Sends_During_Wait, Stops_The_Wait };
    struct Case {
        const char* name;
        Peer peer;
        std::size_t bytes;
        int timeoutMs;
        Wake expected;
    };
    const Case cases[] = {
        {"nothing comes: the time passes", Peer::Silent, 0, 100, Wake::Silence},
        {"nothing comes: a zero wait returns at once", Peer::Silent, 0, 0, Wake::Silence},
        {"bytes queued before the wait are reported", Peer::Sends_Before_Wait, 20, kBound_Ms, Wake::Bytes},
        {"a burst arrives as one block after the interval", Peer::Sends_During_Wait, 200, -1, Wake::Bytes},
        {"a write of 300 bytes arrives whole", Peer::Sends_During_Wait, 300, -1, Wake::Bytes},
        {"stop wakes a wait at once", Peer::Stops_The_Wait, 0, -1, Wake::Stop},
    };
    std::uint8_t first = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        portA.Purge(false);
        platform::Receive_Wait wait(portA.Handle());
        ASSERT_TRUE(wait.Ready());
        const std::vector<std::uint8_t> sent = Pattern(c.bytes, first);
        first = static_cast<std::uint8_t>(first + 7);
        if (c.peer == Peer::Sends_Before_Wait) {
            ASSERT_TRUE(portB.Write(sent.data(), sent.size(), 2000));
            ASSERT_TRUE(Until_Queued(portA.Handle(), sent.size()));
        }
        // The peer acts once the wait is under way.
        auto peer = std::async(std::launch::async, [&] {
            ::Sleep(100);
            if (c.peer == Peer::Sends_During_Wait) return portB.Write(sent.data(), sent.size(), 2000);
            if (c.peer == Peer::Stops_The_Wait) wait.Stop();
            return true;
        });
        const auto start = Clock::now();
        const Wake woke = wait.Wait(c.timeoutMs < 0 ? 30'000 : c.timeoutMs);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kBound_Ms));
        EXPECT_TRUE(peer.get());
        EXPECT_EQ(woke, c.expected);
        if (woke != Wake::Bytes) continue;
        EXPECT_EQ(Read_Burst(wait), sent);
        EXPECT_EQ(platform::Unread_Bytes(portA.Handle()), 0u);
    }
}

TEST_F(Com_Pair, AReadTakesNoMoreThanItsRoom)
{
    platform::Receive_Wait wait(portA.Handle());
    const std::vector<std::uint8_t> sent = Pattern(40, 1);
    ASSERT_TRUE(portB.Write(sent.data(), sent.size(), 2000));
    ASSERT_TRUE(Until_Queued(portA.Handle(), sent.size()));
    EXPECT_EQ(platform::Unread_Bytes(portA.Handle()), 40u);
    std::uint8_t buffer[16] = {};
    ASSERT_EQ(wait.Read(buffer, sizeof buffer), 16);
    EXPECT_EQ(platform::Unread_Bytes(portA.Handle()), 24u);
    // Both directions: A's reply comes back to B whole.
    platform::Receive_Wait back(portB.Handle());
    const std::vector<std::uint8_t> reply = Pattern(30, 100);
    ASSERT_TRUE(portA.Write(reply.data(), reply.size(), 2000));
    ASSERT_EQ(back.Wait(kBound_Ms), Wake::Bytes);
    EXPECT_EQ(Read_Burst(back), reply);
    portA.Purge(true);
    EXPECT_EQ(platform::Unread_Bytes(portA.Handle()), 0u);
    EXPECT_EQ(wait.Read(buffer, sizeof buffer), 0);
}

// A loaded machine holds the receive thread up anywhere, also between the
// system's start of a comm event wait and that start's return. Under Wine the
// wait may end in that time (it is a thread of its own that gives up after a
// millisecond on a pseudo-terminal), and the start, once it goes on, marks
// the ended wait pending again: its event is set, and its result says it is
// still under way. Such a wait is over; the line has not failed.
TEST_F(Com_Pair, AWaitHeldUpWhileItStartsDoesNotFailThePort)
{
    platform::Receive_Wait wait(portA.Handle());
    ASSERT_TRUE(wait.Ready());
    const HANDLE waiter = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, ::GetCurrentThreadId());
    ASSERT_NE(waiter, nullptr);
    std::atomic<bool> idle{true};
    // Holds the waiting thread for 2 ms at a time, letting it run between
    // holds only as long as the holder takes to ask again: a hold that starts
    // during the start of a wait ends after Wine's wait has given up.
    std::thread holder([&] {
        while (idle.load()) {
            if (::SuspendThread(waiter) == static_cast<DWORD>(-1)) break;
            ::Sleep(2);
            ::ResumeThread(waiter);
            ::Sleep(0);
        }
    });
    Wake idleWake = Wake::Silence;
    const auto idleUntil = Clock::now() + std::chrono::seconds(4);
    while (idleWake == Wake::Silence && Clock::now() < idleUntil) idleWake = wait.Wait(20);
    idle.store(false);
    holder.join();
    ::CloseHandle(waiter);
    EXPECT_EQ(idleWake, Wake::Silence) << "a wait on the idle line did not end in silence";

    const std::vector<std::uint8_t> sent = Pattern(9, 40);
    ASSERT_TRUE(portB.Write(sent.data(), sent.size(), 2000));
    ASSERT_EQ(wait.Wait(kBound_Ms), Wake::Bytes);
    EXPECT_EQ(Read_Burst(wait), sent);
}

// A COM port whose line goes away on request: under Wine the runner holds
// its pseudo-terminal (going_line.py) and closes it when the file named in
// ORVANE_TEST_COM_GOES_TRIGGER appears, as an adapter pulled from the USB
// socket goes; a fresh line then waits behind the port for the next open.
class Going_Line : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* name = std::getenv("ORVANE_TEST_COM_GOES");
        const char* trigger = std::getenv("ORVANE_TEST_COM_GOES_TRIGGER");
        if (name == nullptr || trigger == nullptr)
            GTEST_SKIP() << "ORVANE_TEST_COM_GOES and ORVANE_TEST_COM_GOES_TRIGGER name no port that can go";
        name_ = name;
        trigger_ = std::wstring(trigger, trigger + std::strlen(trigger));
    }

    // Opens the port on a fresh line.
    void Open()
    {
        ASSERT_EQ(port.Open(name_), OpenResult::Ok) << name_;
        port.Configure({115200, 8, 0, 0});
        port.Purge(false);
    }

    // The line goes; false when it has not within the bound.
    bool Pull() const
    {
        const HANDLE file =
            ::CreateFileW(trigger_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        ::CloseHandle(file);
        const auto giveUp = Clock::now() + std::chrono::milliseconds(kBound_Ms);
        while (::GetFileAttributesW(trigger_.c_str()) != INVALID_FILE_ATTRIBUTES) {
            if (Clock::now() > giveUp) return false;
            ::Sleep(5);
        }
        return true;
    }

    // What the receive thread makes of one wait and what it then reads: true
    // when the port is gone for it (it ends then).
    static bool Seen_Gone(platform::Receive_Wait& wait, int timeoutMs)
    {
        const Wake woke = wait.Wait(timeoutMs);
        if (woke != Wake::Bytes) return woke == Wake::Stop;
        std::uint8_t buffer[64];
        return wait.Read(buffer, sizeof buffer) < 0;
    }

    std::string name_;
    std::wstring trigger_;
    platform::SerialPort port;
};

// Whatever error the driver gives once the line has gone, the receive thread
// takes the port for gone: a wait under way when it goes ends, a wait begun
// after it ends, and neither reads nothing forever; a write fails. A thread
// that took a failed wait for an idle line would wait on a dead port until
// the run's last time-out, and never say why.
TEST_F(Going_Line, TheReceiveThreadFindsThePortGone)
{
    enum class When { During_A_Wait, Before_A_Wait, Before_A_Write };
    const struct Case {
        const char* name;
        When when;
    } cases[] = {
        {"a wait under way when the line goes ends", When::During_A_Wait},
        {"a wait begun after the line went ends", When::Before_A_Wait},
        {"a write after the line went fails", When::Before_A_Write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        const auto start = Clock::now();
        {
            platform::Receive_Wait wait(port.Handle());  // goes before the port it waits on
            ASSERT_TRUE(wait.Ready());
            if (c.when == When::During_A_Wait) {
                auto gone = std::async(std::launch::async, [&] { return Seen_Gone(wait, 30'000); });
                ::Sleep(100);
                ASSERT_TRUE(Pull());
                // Bounded: a wait that never ends fails here rather than hangs.
                ASSERT_EQ(gone.wait_for(std::chrono::milliseconds(kBound_Ms)), std::future_status::ready);
                EXPECT_TRUE(gone.get());
            } else {
                ASSERT_TRUE(Pull());
                if (c.when == When::Before_A_Wait) {
                    EXPECT_TRUE(Seen_Gone(wait, kBound_Ms));
                } else {
                    const std::vector<std::uint8_t> frame = Pattern(8, 1);
                    EXPECT_FALSE(port.Write(frame.data(), frame.size(), 1000));
                }
            }
        }
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * kBound_Ms));
        port.Close();
    }
}

TEST(Exact_Sleep, EndsNoSoonerThanItsTime)
{
    const platform::Exact_Sleep sleep;
    const auto due = Clock::now() + std::chrono::milliseconds(20);
    sleep.Until(due);
    EXPECT_GE(Clock::now(), due);
}

}  // namespace
