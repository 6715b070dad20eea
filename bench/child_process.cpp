/*
 * Starts a program with posix_spawn, optionally piping its standard output back, and follows it
 * through a pidfd so that Wait can poll for its exit with a timeout. ReadLine buffers the output
 * and hands back whole lines. Reap collects the exit status and resource usage once and keeps them
 * in exit_, which Wait, Stop and the destructor check first. Stop sends SIGTERM, waits the grace
 * time, then SIGKILL; the destructor stops an unreaped child with a grace of five seconds.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// glibc 2.36 declares pidfd_open without C linkage for C++; the system call
// itself is plain.
int Pidfd_Open(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

[[noreturn]] void Throw_Errno(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Milliseconds left until `deadline` for poll(), rounded up so that it does
// not wake before it.
int Millis_Until(Clock::time_point deadline)
{
    // Rounding up: 2.3 ms left gives 3; a passed deadline gives 0, so poll returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Closes the descriptors it holds when an exception leaves the constructor.
struct Fd_Guard {
    int fds[2] = {-1, -1};
    ~Fd_Guard()
    {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

}  // namespace

double Child_Exit::CpuS() const
{
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

double Child_Exit::PeakRssMiB() const
{
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux counts KiB
}

Child_Process::Child_Process(const std::string& program, const std::vector<std::string>& args, bool captureOutput)
{
    Fd_Guard pipeFds;
    // O_CLOEXEC keeps both pipe ends out of other programs; dup2 in the child gives its standard
    // output a copy without that flag.
    if (captureOutput && ::pipe2(pipeFds.fds, O_CLOEXEC) != 0) Throw_Errno(errno, "pipe2");

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (captureOutput) ::posix_spawn_file_actions_adddup2(&actions, pipeFds.fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before the spawn, so wallS includes the spawn itself.
    started_ = Clock::now();
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        Throw_Errno(spawned, program.c_str());
    }
    // The child is not reaped before Reap(), so its pid stays valid for this.
    pidFd_ = Pidfd_Open(pid_);
    if (pidFd_ < 0) {
        // errno is saved before kill and waitpid can overwrite it.
        const int error = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        Throw_Errno(error, "pidfd_open");
    }
    if (captureOutput) {
        outFd_ = pipeFds.fds[0];
        // Only the read end is kept; the guard closes the write end when the constructor returns,
        // so reads see end of file once the child closes its output.
        pipeFds.fds[0] = -1;
    }
}

Child_Process::~Child_Process()
{
    if (pid_ > 0 && !exit_) Stop(std::chrono::seconds(5));
    if (pidFd_ >= 0) ::close(pidFd_);
    if (outFd_ >= 0) ::close(outFd_);
}

std::optional<std::string> Child_Process::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Bytes after the last newline stay in pending_ until a newline arrives.
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (outFd_ < 0) return std::nullopt;
        pollfd p{outFd_, POLLIN, 0};
        const int r = ::poll(&p, 1, Millis_Until(deadline));
        // An interrupted poll retries with the time left to the same deadline.
        if (r < 0 && errno == EINTR) continue;
        // A timeout or a poll error gives nullopt, and the buffered bytes stay in pending_.
        if (r <= 0) return std::nullopt;
        char buf[512];
        const ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error gives nullopt.
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<Child_Exit> Child_Process::Wait(std::chrono::milliseconds timeout)
{
    if (exit_) return exit_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{pidFd_, POLLIN, 0};
        const int r = ::poll(&p, 1, Millis_Until(deadline));
        if (r < 0 && errno == EINTR) continue;
        // The pidfd turns readable only once the child has exited, so Reap does not block here.
        if (r <= 0) return std::nullopt;
        return Reap();
    }
}

Child_Exit Child_Process::Stop(std::chrono::milliseconds grace)
{
    if (exit_) return *exit_;
    ::kill(pid_, SIGTERM);
    // A child that ends within the grace period is reaped by Wait; otherwise it is killed and
    // reaped below.
    if (auto e = Wait(grace)) return *e;
    ::kill(pid_, SIGKILL);
    return Reap();
}

Child_Exit Child_Process::Reap()
{
    Child_Exit e;
    int status = 0;
    // wait4 also fills the child's resource usage, and it is retried when interrupted.
    while (::wait4(pid_, &status, 0, &e.usage) < 0 && errno == EINTR) {
    }
    e.wallS = std::chrono::duration<double>(Clock::now() - started_).count();
    e.exited = WIFEXITED(status);
    // code holds the exit status if the child exited, else the signal that ended it; exited tells
    // which.
    e.code = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    exit_ = e;
    return e;
}

}  // namespace bench
