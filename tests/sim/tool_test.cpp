// orvane-sim as a process: "PTY <path>" first, serving until SIGTERM, then
// the JSON report in the file given; images from a package directory.

#include "tests/sim/pty_peer.h"
#include "tests/sim/scripted_updater.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

// posix_spawn below passes the test's own environment to the tool.
extern char** environ;

namespace {

using namespace simtest;

// The directory is named by process id, so separate test processes don't share it. Both tests call
// this, and each removes the directory at its end.
std::filesystem::path TempDir()
{
    auto dir = std::filesystem::temp_directory_path() / ("orvane-sim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs the tool with its standard output on a pipe.
class ToolProcess {
public:
    // The child's standard output is duplicated onto the pipe's write end and the read end is
    // closed in the child. The parent then closes its write end, so a read sees end-of-file once
    // the tool exits.
    explicit ToolProcess(std::vector<std::string> args)
    {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // The tool's path serves as both the program and argv[0].
        args.insert(args.begin(), ORVANE_SIM_TOOL);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, ORVANE_SIM_TOOL, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            ::close(out_);
            throw std::runtime_error("cannot start orvane-sim");
        }
    }
    // Only a process that Stop has not already reaped is killed and waited for here.
    ~ToolProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // The first line the tool prints, waiting at most `limit`.
    std::string FirstLine(std::chrono::milliseconds limit = 10000ms)
    {
        std::string line;
        char c = 0;
        // Reading one byte at a time consumes nothing past the first newline. The limit applies to
        // each poll, and end-of-file or a timeout returns whatever has been read, possibly "".
        while (line.empty() || line.back() != '\n') {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0 || ::read(out_, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }

    // Sends SIGTERM and returns the exit status.
    int Stop()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Resetting pid_ keeps the destructor from killing the process a second time.
        pid_ = -1;
        // A process ended by a signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(SimTool, ServesUntilStoppedAndWritesItsReport)
{
    const auto dir = TempDir();
    WriteFile(dir / "HFILE_6101", TestImage(1));
    WriteFile(dir / "HFILE_2", TestImage(2));
    WriteFile(dir / "HFILE_3", TestImage(3));
    const auto reportPath = dir / "report.json";

    // The first read is expected to return {6101, 230}, as set by --cpu1, and the second to get no
    // reply. The report should then count two identify requests and one unanswered.
    ToolProcess tool({"--package", dir.string(), "--report", reportPath.string(), "--cpu1", "6101:230",
                      "--fault", "drop:identify:2"});
    const std::string line = tool.FirstLine();
    ASSERT_EQ(line.rfind("PTY /dev/", 0), 0u) << line;
    {
        // Taking substr(4, size - 5) drops "PTY " and the trailing newline. The block closes the
        // terminal before the tool is stopped.
        PtyPeer peer(line.substr(4, line.size() - 5));
        // Without a unit, a read waits 100 * (15 + 1) = 1600 ms, the figure the report is expected
        // to give as timeoutMs.
        ScriptedUpdater u(peer);
        EXPECT_EQ(u.Read(0, 2), (std::vector<std::uint16_t>{6101, 230}));
        EXPECT_FALSE(u.Read(0, 2));
    }
    EXPECT_EQ(tool.Stop(), 0);

    std::ifstream in(reportPath);
    std::stringstream json;
    json << in.rdbuf();
    const std::string text = json.str();
    EXPECT_NE(text.find("\"identify\": 2"), std::string::npos) << text;
    EXPECT_NE(text.find("\"unanswered\": 1"), std::string::npos) << text;
    // Nothing was programmed, so the flash should not match the image.
    EXPECT_NE(text.find("\"flashMatchesImage\": false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"timeoutMs\": 1600.000"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

TEST(SimTool, RefusesWhatItCannotServe)
{
    const auto dir = TempDir();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--package", dir.string()},
                                                 std::vector<std::string>{"--fault", "explode:identify:1"},
                                                 std::vector<std::string>{"--cpu1", "6101"},
                                                 std::vector<std::string>{"--range-cpu3", "0:1"},
                                                 std::vector<std::string>{"--fault", "exception:bl-write:1"}}) {
        ToolProcess tool(args);
        // An empty line means the tool ended without announcing a terminal.
        EXPECT_EQ(tool.FirstLine(), "") << args[0];
        EXPECT_NE(tool.Stop(), 0) << args[0];
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
