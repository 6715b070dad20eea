/*
 * Turns SIGINT, SIGTERM and SIGHUP into Qt signals through a pipe. The handler writes each signal
 * number as one byte to the pipe's non-blocking write end; a reader thread polls the read end
 * beside a stop eventfd. For each byte it queues Hung_Up or Interrupted onto the object's thread
 * and also calls the callback given to Set_At_Once, on the reader thread itself. Construction
 * installs the handlers only after the thread runs, and destruction restores the previous handlers
 * before it stops and joins the thread.
 */
#include "platform/signal_notifier.h"

#include <QMetaObject>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

namespace {

int g_writeEnd = -1;  // the handler's only state: async-signal-safe to use
int g_readEnd = -1;
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};
struct sigaction g_previousHup {};

// Saves and restores errno so that the write cannot change the errno seen by the code the signal
// interrupted.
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
    // Without the eventfd the reader thread could never be stopped, so construction gives up and
    // installs no handlers.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    g_readEnd = fds[0];
    g_writeEnd = fds[1];
    try {
        reader_ = std::thread([this] { Read_Pipe(); });
    } catch (const std::system_error&) {
        ::close(stop_);
        ::close(g_readEnd);
        ::close(g_writeEnd);
        stop_ = g_readEnd = g_writeEnd = -1;
        return;
    }
    // The handlers go in only once the reader exists, so any byte the handler writes has a thread
    // to take it.
    struct sigaction sa {};
    sa.sa_handler = On_Signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &g_previousInt);
    ::sigaction(SIGTERM, &sa, &g_previousTerm);
    ::sigaction(SIGHUP, &sa, &g_previousHup);
}

TSignal_Notifier::~TSignal_Notifier()
{
    // A negative read end means construction failed: no handlers were installed and there is no
    // thread to join.
    if (g_readEnd < 0) return;
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGHUP, &g_previousHup, nullptr);
    const std::uint64_t one = 1;
    // Handlers are restored first, so no signal writes into the pipe while it is being closed;
    // this write wakes the reader's poll on fds[0].
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    reader_.join();
    ::close(stop_);
    ::close(g_readEnd);
    ::close(g_writeEnd);
    stop_ = g_readEnd = g_writeEnd = -1;
    // Events the reader posted and the main thread has not taken go with
    // the object.
}

void TSignal_Notifier::Read_Pipe()
{
    pollfd fds[2] = {{stop_, POLLIN, 0}, {g_readEnd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The stop event ends the thread even if signal bytes are still waiting in the pipe.
        if (r < 0 || fds[0].revents != 0) return;
        std::uint8_t received[16];
        const ssize_t n = ::read(g_readEnd, received, sizeof received);
        for (ssize_t i = 0; i < n; ++i) {
            // Any byte other than SIGHUP came from SIGINT or SIGTERM, and both are reported as an
            // interrupt.
            const Heard heard = received[i] == SIGHUP ? Heard::Hang_Up : Heard::Interrupt;
            QMetaObject::invokeMethod(
                this,
                [this, heard] {
                    if (heard == Heard::Hang_Up) emit Hung_Up();
                    else emit Interrupted();
                },
                Qt::QueuedConnection);
            // Runs under atOnceLock_, so Set_At_Once cannot replace the callback while it is
            // running.
            Tell(heard);
        }
    }
}

void TSignal_Notifier::Set_At_Once(std::function<void(Heard)> atOnce)
{
    const std::lock_guard hold(atOnceLock_);
    atOnce_ = std::move(atOnce);
}

void TSignal_Notifier::Tell(Heard heard)
{
    const std::lock_guard hold(atOnceLock_);
    if (atOnce_) atOnce_(heard);
}

void TSignal_Notifier::Acknowledge_Close()
{
    // No console control events here: nothing waits for the main thread.
}

void TSignal_Notifier::Ignore_Broken_Pipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}
