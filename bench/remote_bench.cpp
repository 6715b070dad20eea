// What the network costs a whole upgrade: `orvane-updater --cli --json` against
// the virtual unit (orvane-sim, default units that need every processor
// upgraded, wire-time emulation at 115200 baud), once on the unit's
// pseudo-terminal directly and once through ser2net on loopback with
// --port rfc2217://, each against a fresh unit, in the same run; then both
// again with --fast. ser2net is set as the README sets it (chardelay: false);
// one more run through a ser2net with its default chardelay (it holds each
// chunk it reads from the unit for two character times, at least 1 ms) shows
// what that default costs. Every run must end with exit code 0, every flash
// equal to the package. Targets: through the network over directly at most
// 1.10 by default and 1.15 with --fast; a missed target is printed, not
// failed, since a shared machine misses it by load alone. The round trip the
// updater measured at connect is printed for each network run.
//
// Usage: remote_bench [--sim PATH] [--updater PATH]   (default: this build's)
#include "bench/child_process.h"
#include "bench/sim_process.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kRun_Limit = std::chrono::minutes(10);
constexpr double kTarget_Default = 1.10;
constexpr double kTarget_Fast = 1.15;

// A loopback port nobody listens on now.
unsigned Free_Port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(a.sin_port);
}

bool Listening(unsigned port)
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray local = QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A") return true;
    }
    return false;
}

// ser2net in the foreground serving `line` as RFC 2217 on a port of its own.
class Ser2net {
public:
    Ser2net(const std::string& line, bool chardelay) : port_(Free_Port())
    {
        const QString config = dir_.filePath(QStringLiteral("ser2net.yaml"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write ser2net's configuration");
        f.write(QStringLiteral("connection: &unit\n"
                               "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                               "  connector: serialdev,%2,115200n81,local\n"
                               "  options:\n"
                               "    chardelay: %3\n")
                    .arg(port_)
                    .arg(QString::fromStdString(line), chardelay ? QStringLiteral("true") : QStringLiteral("false"))
                    .toUtf8());
        f.close();
        child_.emplace("/usr/sbin/ser2net",
                       std::vector<std::string>{"-n", "-c", config.toStdString(), "-P",
                                                dir_.filePath(QStringLiteral("pid")).toStdString()},
                       false);
        for (int i = 0; i < 500 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!Listening(port_)) throw std::runtime_error("ser2net does not listen (is it installed? scripts/deps.sh)");
    }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    QTemporaryDir dir_;
    unsigned port_;
    std::optional<bench::Child_Process> child_;  // stopped first: it holds the unit's line
};

struct Run {
    double wallS = 0;
    std::optional<double> roundTripMs;
};

enum class Path { Direct, Network, Network_Chardelay };

std::optional<Run> One_Run(const std::string& sim, const std::string& updater, Path path, bool fast)
{
    QTemporaryDir state;  // the run's log and journal go here
    ::setenv("XDG_STATE_HOME", state.path().toLocal8Bit().constData(), 1);
    bench::Sim_Process unit(sim, {"--package", ORVANE_PACKAGE_DIR, "--emulate-wire", "--baud", "115200"});
    std::optional<Ser2net> server;
    if (path != Path::Direct) server.emplace(unit.Line(), path == Path::Network_Chardelay);
    std::vector<std::string> args{"--cli", "--json", "--port", server ? server->Url() : unit.Line()};
    if (fast) args.emplace_back("--fast");
    Run out;
    std::optional<bench::Child_Exit> e;
    {
        bench::Child_Process run(updater, args, true);
        while (const auto line = run.ReadLine(kRun_Limit)) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
            if (o.value(QStringLiteral("event")).toString() == QStringLiteral("adapter") &&
                o.contains(QStringLiteral("round_trip_ms")))
                out.roundTripMs = o.value(QStringLiteral("round_trip_ms")).toDouble();
        }
        e = run.Wait(kRun_Limit);
    }
    server.reset();
    const bench::Sim_Report r = unit.Stop();
    if (!e || !e->exited || e->code != 0) {
        std::fprintf(stderr, "a run ended with %s %d\n", e && e->exited ? "exit code" : "signal", e ? e->code : -1);
        return std::nullopt;
    }
    for (int slot = 1; slot <= 3; ++slot) {
        if (r.flashMatchesImage[static_cast<std::size_t>(slot)] != true) {
            std::fprintf(stderr, "processor %d does not hold the package\n", slot);
            return std::nullopt;
        }
    }
    out.wallS = e->wallS;
    return out;
}

void Print(const char* what, const Run& run)
{
    if (run.roundTripMs) std::printf("  %-44s %8.1f s   (round trip %.2f ms)\n", what, run.wallS, *run.roundTripMs);
    else std::printf("  %-44s %8.1f s\n", what, run.wallS);
}

void Print_Ratio(const char* what, double ratio, double target)
{
    std::printf("  %-44s %8.4f   (target <= %.2f: %s)\n", what, ratio, target, ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sim = ORVANE_SIM_PROGRAM;
    std::string updater = ORVANE_UPDATER_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc) {
            sim = argv[++i];
        } else if (std::strcmp(argv[i], "--updater") == 0 && i + 1 < argc) {
            updater = argv[++i];
        } else {
            std::fprintf(stderr, "usage: remote_bench [--sim PATH] [--updater PATH]\n");
            return 2;
        }
    }
    try {
        const auto direct = One_Run(sim, updater, Path::Direct, false);
        const auto network = One_Run(sim, updater, Path::Network, false);
        const auto directFast = One_Run(sim, updater, Path::Direct, true);
        const auto networkFast = One_Run(sim, updater, Path::Network, true);
        const auto chardelay = One_Run(sim, updater, Path::Network_Chardelay, false);
        if (!direct || !network || !directFast || !networkFast || !chardelay) return 1;
        std::printf("A whole upgrade, orvane-updater --cli against orvane-sim (wire-time emulation, 115200),\n"
                    "on the pseudo-terminal and through ser2net on loopback (rfc2217://)\n\n");
        Print("directly", *direct);
        Print("through ser2net (chardelay: false)", *network);
        Print("directly, --fast", *directFast);
        Print("through ser2net (chardelay: false), --fast", *networkFast);
        Print("through ser2net (its default chardelay)", *chardelay);
        std::printf("\n");
        Print_Ratio("network / direct", network->wallS / direct->wallS, kTarget_Default);
        Print_Ratio("network / direct, --fast", networkFast->wallS / directFast->wallS, kTarget_Fast);
        std::printf("  %-44s %8.4f   (what the README's chardelay: false saves)\n", "default chardelay / chardelay: false",
                    chardelay->wallS / network->wallS);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "remote_bench: %s\n", e.what());
        return 1;
    }
}
