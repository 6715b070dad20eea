#include "platform/signal_notifier.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

int g_writeEnd = -1;  // the handler's only state: async-signal-safe to use
int g_readEnd = -1;
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};
struct sigaction g_previousHup {};

extern "C" void On_Signal(int signal)
{
    const int saved = errno;
    const auto byte = static_cast<std::uint8_t>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_writeEnd, &byte, 1);  // a full pipe loses nothing that matters
    errno = saved;
}

}  // namespace

TSignal_Notifier::TSignal_Notifier(QObject* parent) : QObject(parent)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_readEnd = fds[0];
    g_writeEnd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = On_Signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &g_previousInt);
    ::sigaction(SIGTERM, &sa, &g_previousTerm);
    ::sigaction(SIGHUP, &sa, &g_previousHup);
    notifier_ = new QSocketNotifier(g_readEnd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Read_Pipe(); });
}

TSignal_Notifier::~TSignal_Notifier()
{
    if (g_readEnd < 0) return;
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGHUP, &g_previousHup, nullptr);
    delete notifier_;
    ::close(g_readEnd);
    ::close(g_writeEnd);
    g_readEnd = g_writeEnd = -1;
}

void TSignal_Notifier::Read_Pipe()
{
    std::uint8_t received[16];
    for (;;) {
        const ssize_t n = ::read(g_readEnd, received, sizeof received);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (received[i] == SIGHUP) emit Hung_Up();
            else emit Interrupted();
        }
    }
}

void TSignal_Notifier::Acknowledge_Close()
{
    // No console control events here: nothing waits for the main thread.
}

void TSignal_Notifier::Ignore_Broken_Pipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}
