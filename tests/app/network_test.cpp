// Units on the far side of a network: the updater's socket:// and rfc2217://
// ports against the real ser2net, each test with a server of its own on free
// loopback ports whose serial side is a virtual unit's line.
#include "comms/kbrn_comms.h"
#include "firmware/package.h"
#include "platform/port_claim.h"
#include "sim/unit_report.h"
#include "tests/app/cli_bench.h"
#include "tests/firmware/test_package.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using testsupport::Cli_Bench;
using testsupport::Expect_Well_Formed;

// A loopback TCP socket of the test's own, bound to a port the system picked.
class Loopback_Socket {
public:
    Loopback_Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Loopback_Socket() { Close(); }
    Loopback_Socket(const Loopback_Socket&) = delete;
    Loopback_Socket& operator=(const Loopback_Socket&) = delete;

    void Close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }
    std::uint16_t Port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A port nobody listens on now.
std::uint16_t Free_Port()
{
    return Loopback_Socket().Port();
}

// Whether something listens on loopback port `port` (IPv4 or IPv6), from the
// kernel's tables, so that looking makes no connection.
bool Listening(std::uint16_t port)
{
    const QString local = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f{QString::fromLatin1(table)};
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QStringList fields = QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
            if (fields.size() > 3 && fields[1].endsWith(local) && fields[3] == QLatin1String("0A")) return true;
        }
    }
    return false;
}

int Connect_To(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// ser2net serving one line on loopback ports: raw on IPv4 and on IPv6, and
// RFC 2217 on IPv4, its serial side set for the unit and without the hold after each chunk it
// reads (chardelay). It must go before the line does: it opens the device
// at each connection, and a pseudo-terminal's name is soon another's.
class Ser2net {
public:
    explicit Ser2net(const std::string& device)
    {
        raw_ = Free_Port();
        do telnet_ = Free_Port();
        while (telnet_ == raw_);
        do raw6_ = Free_Port();
        while (raw6_ == raw_ || raw6_ == telnet_);
        const QString config = dir_.filePath(QStringLiteral("ser2net.yaml"));
        QFile f(config);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        for (const auto& [name, accepter] :
             {std::pair{"raw", QStringLiteral("tcp,127.0.0.1,%1").arg(raw_)},
              std::pair{"raw6", QStringLiteral("tcp,::1,%1").arg(raw6_)},
              std::pair{"rfc2217", QStringLiteral("telnet(rfc2217),tcp,127.0.0.1,%1").arg(telnet_)}}) {
            f.write(QStringLiteral("connection: &%1\n"
                                   "  accepter: %2\n"
                                   "  connector: serialdev,%3,115200n81,local\n"
                                   "  options:\n"
                                   "    chardelay: false\n")
                        .arg(QLatin1String(name), accepter, QString::fromStdString(device))
                        .toUtf8());
        }
        f.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("ser2net"),
                       {"-d", "-c", config, "-P", dir_.filePath(QStringLiteral("ser2net.pid"))});
        EXPECT_TRUE(process_.waitForStarted()) << "ser2net: is it installed? (scripts/deps.sh)";
        QElapsedTimer t;
        t.start();
        const auto all = [this] { return Listening(raw_) && Listening(raw6_) && Listening(telnet_); };
        while (!all() && t.elapsed() < 10000) QThread::msleep(20);
        EXPECT_TRUE(all()) << process_.readAll().toStdString();
    }
    ~Ser2net() { Stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    QString Url(bool telnet) const
    {
        return telnet ? QStringLiteral("rfc2217://127.0.0.1:%1").arg(telnet_)
                      : QStringLiteral("socket://127.0.0.1:%1").arg(raw_);
    }
    QString Url_IPv6() const { return QStringLiteral("socket://[::1]:%1").arg(raw6_); }
    std::uint16_t Raw_Port() const { return raw_; }
    std::uint16_t Telnet_Port() const { return telnet_; }

    void Stop()
    {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    std::uint16_t raw_ = 0;
    std::uint16_t raw6_ = 0;
    std::uint16_t telnet_ = 0;
};

// Bytes that a network path breaks unless it is set up right: the Telnet
// escape 0xFF (alone and twice), the bootloader's DLE, and CR NUL and CR LF,
// which a Telnet server not in binary mode changes, in both byte orders so
// that they travel as they are in register words too.
const QByteArray kTricky = QByteArray::fromHex("ff0d000d0aff10ff ff100d0d0a000dff0d0a0d00ff");

// The shipped package with kTricky in every image, 512 bytes in, inside
// every processor's programmed range.
class Tricky_Package {
public:
    Tricky_Package() : shipped_(firmware::Default_Package_Root())
    {
        for (const char* name : {"HFILE_6101", "HFILE_2", "HFILE_3"}) {
            QByteArray image = testpkg::Source_File(QLatin1String(name));
            image.replace(0x200, kTricky.size(), kTricky);
            pkg_.Put(QLatin1String(name), image);
        }
        firmware::Set_Default_Package_Root(pkg_.Root());
    }
    ~Tricky_Package() { firmware::Set_Default_Package_Root(shipped_); }

private:
    testpkg::Test_Package pkg_;
    QString shipped_;
};

bool Holds(const std::vector<std::uint8_t>& wire, std::initializer_list<std::uint8_t> bytes)
{
    return std::search(wire.begin(), wire.end(), bytes.begin(), bytes.end()) != wire.end();
}

QString Log_Of(const Cli_Bench::Result& r)
{
    if (r.events.empty()) return {};
    QFile f(r.events.back().value(QStringLiteral("log")).toString());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct Network_Case {
    const char* name;
    bool telnet;
    bool fast;
    bool ipv6 = false;
};

void PrintTo(const Network_Case& c, std::ostream* os)
{
    *os << c.name;
}

class Network_Runs : public ::testing::TestWithParam<Network_Case> {};

TEST_P(Network_Runs, UpgradeEveryProcessorThroughTheServer)
{
    const Network_Case& c = GetParam();
    const Tricky_Package tricky;
    sim::UnitOptions o = testsupport::Unit_With_Package_Images();
    o.recordRequests = true;
    Cli_Bench bench({o});
    Ser2net server(bench.Unit(0).slavePath());
    const QString url = c.ipv6 ? server.Url_IPv6() : server.Url(c.telnet);
    QStringList args{"--cli", "--json", "--port", url};
    if (c.fast) args << QStringLiteral("--fast");
    const Cli_Bench::Result r = bench.Run(args);
    server.Stop();
    const sim::UnitReport report = bench.Report(0);

    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    Expect_Well_Formed(r);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(report.processors[i].flashMatchesImage, true) << i;
    EXPECT_TRUE(report.violations.empty()) << report.violations.front();
    // The images' awkward bytes crossed the network and reached the line.
    bool ff = false, crNul = false, crLf = false;
    for (const sim::Taken_Request& t : report.taken) {
        ff = ff || Holds(t.wire, {0xFF, 0xFF});
        crNul = crNul || Holds(t.wire, {0x0D, 0x00});
        crLf = crLf || Holds(t.wire, {0x0D, 0x0A});
    }
    EXPECT_TRUE(ff && crNul && crLf);

    // The adapter is the server's port: its URL, no USB facts, the round trip.
    const auto adapter = std::find_if(r.events.begin(), r.events.end(), [](const QJsonObject& e) {
        return e.value(QStringLiteral("event")).toString() == QStringLiteral("adapter");
    });
    ASSERT_NE(adapter, r.events.end());
    EXPECT_EQ(adapter->value(QStringLiteral("port")).toString(), url);
    EXPECT_EQ(adapter->value(QStringLiteral("path")).toString(), url);
    for (const char* none : {"manufacturer", "serial", "latency_timer"}) EXPECT_TRUE(adapter->value(QLatin1String(none)).isNull()) << none;
    const double roundTrip = adapter->value(QStringLiteral("round_trip_ms")).toDouble(-1);
    EXPECT_GE(roundTrip, 0);
    EXPECT_LE(roundTrip, 250);

    // The log names the port, where it connected, what the server confirmed.
    const QString log = Log_Of(r);
    EXPECT_TRUE(log.contains(QStringLiteral("network: %1 connected to %2:").arg(url, QLatin1String(c.ipv6 ? "[::1]" : "127.0.0.1"))))
        << log.left(2000).toStdString();
    if (c.telnet) {
        EXPECT_TRUE(log.contains(QStringLiteral(
            "network: server confirmed 115200 baud, 8 data bits, parity none, 1 stop bit(s), flow control none")));
        EXPECT_TRUE(log.contains(QStringLiteral("telnet: sent IAC SB COM-PORT PURGE-DATA 3 IAC SE")));
    }
}

INSTANTIATE_TEST_SUITE_P(Through_Ser2net, Network_Runs,
                         ::testing::Values(Network_Case{"raw_tcp", false, false},
                                           Network_Case{"raw_tcp_ipv6", false, false, true},
                                           Network_Case{"rfc2217", true, false}, Network_Case{"rfc2217_fast", true, true}),
                         [](const ::testing::TestParamInfo<Network_Case>& i) { return std::string(i.param.name); });

TEST(Network_Run, AServerStoppedMidRunEndsAtTheMarkedLine)
{
    Cli_Bench bench({testsupport::Unit_With_Package_Images()});
    Ser2net server(bench.Unit(0).slavePath());
    bool stopped = false;
    const Cli_Bench::Result r =
        bench.Run({"--cli", "--json", "--port", server.Url(true)}, [&](const QJsonObject& e) {
            if (!stopped && e.value(QStringLiteral("event")).toString() == QStringLiteral("line") &&
                e.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Reprogramming CPU-2"))) {
                stopped = true;
                server.Stop();
            }
        });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(r.code, 3) << r.err.toStdString();
    Expect_Well_Formed(r);
    EXPECT_EQ(r.events.back().value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
}

// A Telnet server that takes COM-PORT commands but answers each step after
// `delay`: a network too slow for the unit's reply time-outs.
class Slow_Telnet_Server {
public:
    explicit Slow_Telnet_Server(std::chrono::milliseconds delay) : delay_(delay)
    {
        ::listen(listener_.Fd(), 1);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Slow_Telnet_Server()
    {
        done_ = true;
        ::shutdown(listener_.Fd(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t Port() const { return listener_.Port(); }

private:
    void Serve()
    {
        const int c = ::accept(listener_.Fd(), nullptr, nullptr);
        if (c < 0) return;
        std::uint8_t in[512];
        // The options, then the settings: each answered late.
        const std::vector<std::vector<std::uint8_t>> answers = {
            {0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFD, 0x2C},
            {0xFF, 0xFA, 0x2C, 101, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 102, 8, 0xFF, 0xF0,
             0xFF, 0xFA, 0x2C, 103, 1, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 104, 1, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 105, 1, 0xFF, 0xF0}};
        for (const auto& answer : answers) {
            if (done_ || ::recv(c, in, sizeof in, 0) <= 0) break;
            std::this_thread::sleep_for(delay_);
            if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
        while (!done_ && ::recv(c, in, sizeof in, 0) > 0) {
        }
        ::close(c);
    }

    Loopback_Socket listener_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(Network_Run, TroubleAtConnectIsNamedAndTouchesNoUnit)
{
    struct Case {
        const char* name;
        // Sets up the trouble (kept alive by `hold`) and gives the URL.
        std::function<QString(Ser2net& server, std::vector<std::shared_ptr<void>>& hold)> url;
        const char* text;
        bool waitsItsLimit;  // the updater waits the 3 s out before it says so
    } cases[] = {
        {"connection refused", [](Ser2net&, auto&) { return QStringLiteral("socket://127.0.0.1:%1").arg(Free_Port()); },
         "(Connection refused)", false},
        {"unknown host", [](Ser2net&, auto&) { return QStringLiteral("rfc2217://no-such-host.invalid:2217"); },
         "(Host not found)", false},
        // A listener whose queue of connections is full: the system drops
        // further connection requests without a word.
        {"silent host",
         [](Ser2net&, auto& hold) {
             auto listener = std::make_shared<Loopback_Socket>();
             ::listen(listener->Fd(), 0);
             const int first = Connect_To(listener->Port());
             hold.push_back(listener);
             hold.push_back(std::shared_ptr<void>(nullptr, [first](void*) { ::close(first); }));
             return QStringLiteral("socket://127.0.0.1:%1").arg(listener->Port());
         },
         "(No answer from the host)", true},
        {"plain TCP as rfc2217",
         [](Ser2net&, auto& hold) {
             auto listener = std::make_shared<Loopback_Socket>();
             ::listen(listener->Fd(), 4);
             hold.push_back(listener);
             return QStringLiteral("rfc2217://127.0.0.1:%1").arg(listener->Port());
         },
         "(Not an RFC 2217 server)", true},
        {"another computer connected",
         [](Ser2net& server, auto& hold) {
             const int other = Connect_To(server.Raw_Port());
             hold.push_back(std::shared_ptr<void>(nullptr, [other](void*) { ::close(other); }));
             return server.Url(false);
         },
         "(In use by another program)", false},
        {"claimed by another run here",
         [](Ser2net& server, auto& hold) {
             auto claim = std::make_shared<platform::Port_Claim>();
             EXPECT_EQ(claim->Take_Network("127.0.0.1:" + std::to_string(server.Telnet_Port())),
                       platform::Claim_Result::Ours);
             hold.push_back(claim);
             return server.Url(true);
         },
         "(In use by another program)", false},
        {"round trip too long",
         [](Ser2net&, auto& hold) {
             auto slow = std::make_shared<Slow_Telnet_Server>(std::chrono::milliseconds(400));
             hold.push_back(slow);
             return QStringLiteral("rfc2217://127.0.0.1:%1").arg(slow->Port());
         },
         "(Network round trip too long)", false},
    };
    for (const Case& c : cases) {
        Cli_Bench bench({testsupport::Unit_With_Package_Images()});
        Ser2net server(bench.Unit(0).slavePath());
        std::vector<std::shared_ptr<void>> hold;
        const QString url = c.url(server, hold);
        // The window's thread keeps handling events while the network is
        // waited on: a timer of its own keeps ticking.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(100);
        QElapsedTimer took;
        took.start();
        const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--port", url});
        const qint64 ms = took.elapsed();
        hold.clear();
        server.Stop();
        EXPECT_EQ(r.code, 4) << c.name << ": " << r.err.toStdString();
        Expect_Well_Formed(r);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.text))) << c.name << ": " << r.err.toStdString();
        EXPECT_EQ(testsupport::All_Requests(bench.Report(0)), 0u) << c.name;
        if (c.waitsItsLimit) {
            EXPECT_GE(ms, 2900) << c.name;
            // A thread held for the 3 s would tick once at most.
            EXPECT_GE(ticks, 10) << c.name;
        }
    }
}

// The wait for a silent host is the window's to give up: an interrupt (as a
// closed window) ends the run at once, not after the host's 3 s.
TEST(Network_Run, AnInterruptWhileConnectingStopsAtOnce)
{
    Cli_Bench bench({testsupport::Unit_With_Package_Images()});
    Loopback_Socket listener;
    ::listen(listener.Fd(), 0);
    const int first = Connect_To(listener.Port());
    QElapsedTimer sinceSignal;
    QTimer::singleShot(300, [&] {
        sinceSignal.start();
        std::raise(SIGINT);
    });
    const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--port", QStringLiteral("socket://127.0.0.1:%1").arg(listener.Port())});
    ASSERT_TRUE(sinceSignal.isValid());
    const qint64 ms = sinceSignal.elapsed();
    ::close(first);
    EXPECT_EQ(r.code, 7) << r.err.toStdString();
    Expect_Well_Formed(r);
    EXPECT_LT(ms, 2000);
    EXPECT_FALSE(r.err.contains(QStringLiteral("(No answer from the host)"))) << r.err.toStdString();
}

// A loopback server that misbehaves on request: each connection it takes
// is handed to the script with its number (from 0), on the server's own
// thread. Every wait of a script ends when the server goes, so that no
// script outlives its test whatever the updater does.
class Scripted_Server {
public:
    using Script = std::function<void(Scripted_Server& server, int number, int fd)>;

    // `receiveBuffer`: the connections' receive buffer in bytes (0: the
    // system's), so that a script that never reads fills it soon.
    explicit Scripted_Server(Script script, int receiveBuffer = 0)
        : script_(std::move(script)), stop_(::eventfd(0, EFD_CLOEXEC))
    {
        if (receiveBuffer > 0)
            ::setsockopt(listener_.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        ::listen(listener_.Fd(), 8);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Scripted_Server()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }
    std::uint16_t Port() const { return listener_.Port(); }
    QString Url(bool telnet) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(telnet ? "rfc2217" : "socket")).arg(Port());
    }
    // Stops listening: every connection from now on is refused.
    void Stop_Listening() { listener_.Close(); }

    // Waits until `fd` is ready for `events` or the server goes: false then.
    bool Wait(int fd, short events, int timeoutMs = -1) const
    {
        pollfd p[2] = {{stop_, POLLIN, 0}, {fd, events, 0}};
        return ::poll(p, 2, timeoutMs) > 0 && p[0].revents == 0 && p[1].revents != 0;
    }
    // Sends every byte unless the peer goes or the server does.
    bool Send(int fd, const std::vector<std::uint8_t>& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!Wait(fd, POLLOUT)) return false;
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                sent_ += static_cast<std::uint64_t>(n);
            }
        }
        return true;
    }
    // Reads until `pattern` has come (true), or the peer or the server goes.
    bool Read_Until(int fd, const std::vector<std::uint8_t>& pattern)
    {
        std::vector<std::uint8_t> seen;
        std::uint8_t in[512];
        while (std::search(seen.begin(), seen.end(), pattern.begin(), pattern.end()) == seen.end()) {
            if (!Wait(fd, POLLIN)) return false;
            const ssize_t n = ::recv(fd, in, sizeof in, 0);
            if (n <= 0) return false;
            seen.insert(seen.end(), in, in + n);
        }
        return true;
    }
    // Passes bytes both ways between `fd` and `to` until either side closes.
    void Relay(int fd, int to)
    {
        std::uint8_t buffer[4096];
        for (;;) {
            pollfd p[3] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}, {to, POLLIN, 0}};
            if (::poll(p, 3, -1) <= 0 || p[0].revents != 0) return;
            for (int i = 1; i <= 2; ++i) {
                if (p[i].revents == 0) continue;
                const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(p[3 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }
    // The bytes scripts have sent so far; when the updater's connection
    // closed last.
    std::uint64_t Sent() const { return sent_.load(); }
    std::chrono::steady_clock::time_point Last_Closed() const
    {
        const std::lock_guard hold(lock_);
        return lastClosed_;
    }

private:
    void Serve()
    {
        for (int number = 0;; ++number) {
            if (listener_.Fd() < 0 || !Wait(listener_.Fd(), POLLIN)) {
                // Closed: nothing more to take, but the server stays until
                // its test ends.
                if (listener_.Fd() < 0) Wait(stop_, POLLIN);
                return;
            }
            const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            script_(*this, number, fd);
            ::close(fd);
            const std::lock_guard hold(lock_);
            lastClosed_ = std::chrono::steady_clock::now();
        }
    }

    Loopback_Socket listener_;
    Script script_;
    int stop_;
    std::atomic<std::uint64_t> sent_{0};
    mutable std::mutex lock_;
    std::chrono::steady_clock::time_point lastClosed_;
    std::thread thread_;
};

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t IAC = 0xFF, SB = 0xFA, SE = 0xF0, WILL = 0xFB, WONT = 0xFC, DO = 0xFD;

// A Telnet server's part up to the line's settings: `options` answer our
// opening; then every setting confirmed as asked.
bool Confirm_Settings(Scripted_Server& s, int fd, const Bytes& options)
{
    if (!s.Read_Until(fd, {IAC, WILL, 44}) || !s.Send(fd, options)) return false;
    if (!s.Read_Until(fd, {IAC, SB, 44, 5, 1, IAC, SE})) return false;
    return s.Send(fd, {IAC, SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE, IAC, SB, 44, 102, 8, IAC, SE,
                       IAC, SB, 44, 103, 1, IAC, SE, IAC, SB, 44, 104, 1, IAC, SE, IAC, SB, 44, 105, 1, IAC, SE});
}

const Bytes kAgree = {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44};

// After agreeing everything, it asks for options for ever and never reads:
// answering each request would fill its window and block whoever answers.
void Flood_Options(Scripted_Server& s, int, int fd)
{
    if (!Confirm_Settings(s, fd, kAgree)) return;
    Bytes flood;
    for (int i = 0; i < 1000; ++i) flood.insert(flood.end(), {IAC, DO, 99, IAC, WILL, 98});
    while (s.Send(fd, flood)) {
    }
}

// A raw port that streams bytes nobody asked for, as fast as it is let.
void Stream_Bytes(Scripted_Server& s, int, int fd)
{
    const Bytes chunk(64 * 1024, 0x55);
    while (s.Send(fd, chunk)) {
    }
}

// Takes COM-PORT but will not send in BINARY.
void Refuse_Binary(Scripted_Server& s, int, int fd)
{
    Confirm_Settings(s, fd, {IAC, DO, 0, IAC, WONT, 0, IAC, DO, 44});
    s.Wait(fd, POLLIN);
}

struct Peer_Case {
    const char* name;
    bool telnet;
    Scripted_Server::Script script;
    int code;          // the run's exit code by itself
    const char* text;  // on stderr, or in the log
    bool lasts;        // the peer keeps the run going long enough for a Ctrl-C
};

// Raises SIGINT `count` times, 200 ms apart, from a thread of its own once
// asked to, and says when the last one went.
class Interrupter {
public:
    ~Interrupter()
    {
        if (thread_.joinable()) thread_.join();
    }
    void Start(int count, std::chrono::milliseconds after)
    {
        if (started_.exchange(true)) return;
        thread_ = std::thread([this, count, after] {
            std::this_thread::sleep_for(after);
            for (int i = 0; i < count; ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                last_.store(std::chrono::steady_clock::now().time_since_epoch().count());
                std::raise(SIGINT);
            }
        });
    }
    // When the last signal went; nullopt when none did.
    std::optional<std::chrono::steady_clock::time_point> Last() const
    {
        const auto at = last_.load();
        if (at == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
    }
    // Milliseconds from the last signal to now; -1 when none went.
    qint64 Ms_Since_Last() const
    {
        const auto at = Last();
        if (!at) return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *at).count();
    }

private:
    std::atomic<bool> started_{false};
    std::atomic<std::chrono::steady_clock::rep> last_{0};
    std::thread thread_;
};

// Peers no unit is behind: the scan's attempt on the port ends with what it
// found, whatever the peer keeps doing, and a Ctrl-C while it misbehaves
// ends the run within a second.
TEST(Network_Peer, AMisbehavingPeerEndsTheAttemptAndCtrlCEndsTheRunAtOnce)
{
    const Peer_Case cases[] = {
        {"flood of option requests", true, Flood_Options, 4, "no unit found", true},
        {"stream of bytes", false, Stream_Bytes, 4, "nobody asked for", true},
        {"BINARY refused", true, Refuse_Binary, 4, "(Not an RFC 2217 server)", false},
    };
    for (const Peer_Case& c : cases) {
        for (const bool interrupt : {false, true}) {
            if (interrupt && !c.lasts) continue;
            const std::string what = std::string(c.name) + (interrupt ? ", Ctrl-C" : "");
            // No unit: the peer is all there is.
            Cli_Bench bench({});
            Interrupter ctrlC;
            Scripted_Server server([&](Scripted_Server& s, int number, int fd) {
                // Once it misbehaves: the flood's options are confirmed
                // within milliseconds, the stream starts at once.
                if (interrupt) ctrlC.Start(1, std::chrono::milliseconds(100));
                c.script(s, number, fd);
            });
            QElapsedTimer took;
            took.start();
            const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--port", server.Url(c.telnet)});
            const qint64 ms = took.elapsed();
            const qint64 sinceSignal = ctrlC.Ms_Since_Last();
            Expect_Well_Formed(r);
            if (interrupt) {
                EXPECT_EQ(r.code, 7) << what << ": " << r.err.toStdString();
                EXPECT_GE(sinceSignal, 0) << what;
                // Well under a second on an idle machine (printed); the
                // bound proves the wait ends, with room for a loaded one.
                EXPECT_LT(sinceSignal, 2000) << what;
                std::printf("%s: ended %lld ms after the signal\n", what.c_str(), static_cast<long long>(sinceSignal));
                continue;
            }
            EXPECT_EQ(r.code, c.code) << what << ": " << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QLatin1String(c.text)) || Log_Of(r).contains(QLatin1String(c.text)))
                << what << ": " << r.err.toStdString();
            // What the peer could push: a few socket buffers and the
            // receive path's bound, not what it would have sent meanwhile.
            EXPECT_LT(server.Sent(), 32u << 20) << what;
            std::printf("%s: ended by itself after %lld ms, the peer sent %llu bytes\n", what.c_str(),
                        static_cast<long long>(ms), static_cast<unsigned long long>(server.Sent()));
        }
    }
}

// A peer that takes the connection and never reads: once its socket is full
// a frame write waits on it, and the main thread handles nothing meanwhile
// (up to the write's 2 s stall limit). One Ctrl-C before the upgrade ends
// that write at once, from the thread that hears it, and the run stops with
// its own result. The frames are written into the scan's attempt by the
// test, large enough to fill the peer's small buffer and ours.
TEST(Network_Peer, CtrlCEndsAFrameWriteThePeerTakesNothingOf)
{
    using Clock = std::chrono::steady_clock;
    Cli_Bench bench({});
    TForm3* form = nullptr;
    bench.On_Ready = [&form](TForm3& f) { form = &f; };
    Interrupter ctrlC;
    Scripted_Server server([](Scripted_Server& s, int, int fd) { s.Wait(fd, 0); }, 4096);
    const Bytes frame(60000, 0x55);
    std::optional<Clock::time_point> lastBegan, lastEnded;
    int written = 0;
    const Cli_Bench::Result r = bench.Run(
        {"--cli", "--json", "--port", server.Url(false)}, [&](const QJsonObject& e) {
            if (e.value(QStringLiteral("event")).toString() != QStringLiteral("scan") ||
                !e.value(QStringLiteral("line")).toString().endsWith(QStringLiteral(" open.")))
                return;
            ctrlC.Start(1, std::chrono::milliseconds(300));
            for (; written < 200; ++written) {
                lastBegan = Clock::now();
                const bool ok = form->KbrnComms1->SendCommData(frame.data(), static_cast<std::uint16_t>(frame.size()), 0);
                lastEnded = Clock::now();
                if (!ok) break;
            }
        });
    Expect_Well_Formed(r);
    EXPECT_EQ(r.code, 7) << r.err.toStdString();
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().value(QStringLiteral("outcome")).toString(), QStringLiteral("stopped"));
    const auto signal = ctrlC.Last();
    ASSERT_TRUE(signal && lastBegan && lastEnded);
    // The write the stop ended was waiting on the peer when the signal came.
    EXPECT_LT(*lastBegan, *signal) << written << " frames written first";
    // Without the stop it would have waited out its 2 s stall limit.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*lastEnded - *signal).count();
    EXPECT_LT(ms, 1000);
    std::printf("the blocked write ended %lld ms after the signal, after %d frames\n", static_cast<long long>(ms),
                written);
}

// The bootloader hand-over closes the port and opens it again: a server
// that refuses the reopen a while is tried again until the reconnect time
// is out; one that never takes it again ends the run at its marked line.
// Two Ctrl-C during the reconnect (the upgrade is running) end the run
// within a second.
TEST(Network_Peer, TheHandOversReopenIsTriedAgainWhileTheServerRefuses)
{
    enum class After { Refuses_Twice, Never_Again };
    for (const After after : {After::Refuses_Twice, After::Never_Again}) {
        for (const bool interrupt : {false, true}) {
            const std::string what = std::string(after == After::Refuses_Twice ? "refuses twice" : "never again") +
                                     (interrupt ? ", Ctrl-C twice" : "");
            Cli_Bench bench({testsupport::Unit_With_Package_Images()});
            Ser2net behind(bench.Unit(0).slavePath());
            Interrupter ctrlC;
            std::atomic<int> refused{0};
            Scripted_Server server([&](Scripted_Server& s, int number, int fd) {
                // The first connection is the run's until the hand-over.
                if (number == 0) {
                    const int to = Connect_To(behind.Raw_Port());
                    s.Relay(fd, to);
                    ::close(to);
                    if (after == After::Never_Again) s.Stop_Listening();
                    if (interrupt) ctrlC.Start(2, std::chrono::milliseconds(50));
                    return;
                }
                if (number <= 2) {
                    ++refused;  // closed at once, as a server whose serial side is still busy
                    return;
                }
                const int to = Connect_To(behind.Raw_Port());
                s.Relay(fd, to);
                ::close(to);
            });
            const Cli_Bench::Result r = bench.Run({"--cli", "--json", "--port", server.Url(false)});
            const auto ended = std::chrono::steady_clock::now();
            const qint64 sinceSignal = ctrlC.Ms_Since_Last();
            const auto sinceClosed =
                std::chrono::duration_cast<std::chrono::milliseconds>(ended - server.Last_Closed()).count();
            Expect_Well_Formed(r);
            if (interrupt) {
                EXPECT_EQ(r.code, 7) << what << ": " << r.err.toStdString();
                EXPECT_GE(sinceSignal, 0) << what;
                EXPECT_LT(sinceSignal, 2000) << what;
                std::printf("%s: ended %lld ms after the second signal\n", what.c_str(),
                            static_cast<long long>(sinceSignal));
                continue;
            }
            if (after == After::Refuses_Twice) {
                EXPECT_EQ(r.code, 0) << what << ": " << r.err.toStdString();
                EXPECT_EQ(refused.load(), 2) << what;
                continue;
            }
            EXPECT_EQ(r.code, 3) << what << ": " << r.err.toStdString();
            EXPECT_EQ(r.events.back().value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
            // The reconnect time (3 s) for each of the two reopens around
            // the bootloader's enabling command, and the reply time-outs of
            // the step that gives up.
            EXPECT_LT(sinceClosed, 2 * 3000 + 3000) << what << "\n" << Log_Of(r).right(3000).toStdString();
            std::printf("%s: ended %lld ms after the hand-over's close\n", what.c_str(),
                        static_cast<long long>(sinceClosed));
        }
    }
}

}  // namespace
