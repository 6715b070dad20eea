// The claim that keeps a port ours across our own close and reopen: a second
// claimant (another updater, of any user who may open the device) is refused
// while it is held and takes it once it is given up; a user who may not open
// the device cannot keep anyone off it by taking its names first, however
// many; nothing a user can put in a shared folder changes that; a claim that
// cannot be made is said so, never skipped; a path that is no device is not
// guarded.
#include "platform/port_claim.h"

#include "tests/support/as_other_user.h"

#include <QFile>
#include <QTemporaryDir>

#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::Claim_Result;
using testsupport::As_Other_User;

class Port_Claim_Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, name_, nullptr, nullptr), 0); }
    void TearDown() override
    {
        ::close(master_);
        ::close(slave_);
    }
    std::string Device() const { return name_; }
    dev_t Device_Number() const
    {
        struct stat st {};
        ::stat(name_, &st);
        return st.st_rdev;
    }
    std::string Claim_Name() const
    {
        return platform::Port_Claim::Name_Of(major(Device_Number()), minor(Device_Number()));
    }

private:
    int master_ = -1, slave_ = -1;
    char name_[256]{};
};

// A socket bound to an abstract name, as any program of any user can make
// one: made as the other user when asked (its owner is who made it), bound
// now or later, listening or not.
class Squatter {
public:
    explicit Squatter(bool asOtherUser = true)
    {
        std::optional<As_Other_User> other;
        if (asOtherUser) other.emplace();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    ~Squatter() { Close(); }
    Squatter(Squatter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Squatter& operator=(Squatter&& other) noexcept
    {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    bool Bind(const std::string& name, bool listens = false)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
        return !listens || ::listen(fd_, 0) == 0;
    }
    void Close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

TEST_F(Port_Claim_Test, OneHolderAtATime)
{
    platform::Port_Claim first, second;
    EXPECT_EQ(first.Take(Device()), Claim_Result::Ours);
    EXPECT_EQ(first.Take(Device()), Claim_Result::Ours);  // ours already
    EXPECT_EQ(second.Take(Device()), Claim_Result::In_Use);
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_EQ(second.Take(Device()), Claim_Result::Ours);
    EXPECT_EQ(first.Take(Device()), Claim_Result::In_Use);

    QTemporaryDir dir;
    EXPECT_EQ(first.Take(dir.filePath(QStringLiteral("no-such-device")).toStdString()), Claim_Result::Ours);
    EXPECT_FALSE(first.Held());

    // An engineer sees who holds a port with `ss -xlp | grep orvane-updater`.
    std::ifstream sockets("/proc/net/unix");
    std::stringstream all;
    all << sockets.rdbuf();
    EXPECT_NE(all.str().find("@" + Claim_Name()), std::string::npos) << all.str();
}

// Runs of different users who may both open the device see each other's
// claims; files planted where a claim could once have lived (readable by
// nobody else, a link, one another user holds a lock on) make no difference.
TEST_F(Port_Claim_Test, HoldsAcrossUsersWhateverLiesInTheSharedFolders)
{
    struct stat st {};
    ASSERT_EQ(::stat(Device().c_str(), &st), 0);
    ASSERT_EQ(::chmod(Device().c_str(), 0666), 0);
    const std::string stem =
        "/orvane-updater-" + std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev)) + ".lock";
    std::vector<std::string> planted;
    for (const char* folder : {"/run/lock", "/tmp"}) {
        if (::access(folder, W_OK) != 0) continue;
        const std::string file = folder + stem;
        ::unlink(file.c_str());
        if (planted.empty()) {
            std::ofstream(file) << "planted\n";
            ::chmod(file.c_str(), 0600);
        } else {
            EXPECT_EQ(::symlink("/dev/null", file.c_str()), 0);
        }
        planted.push_back(file);
    }
    ASSERT_FALSE(planted.empty());

    platform::Port_Claim mine, theirs;
    {
        const As_Other_User other;
        EXPECT_EQ(theirs.Take(Device()), Claim_Result::Ours);
        EXPECT_TRUE(theirs.Held());
    }
    EXPECT_EQ(mine.Take(Device()), Claim_Result::In_Use);
    theirs.Release();
    EXPECT_EQ(mine.Take(Device()), Claim_Result::Ours);
    {
        const As_Other_User other;
        EXPECT_EQ(theirs.Take(Device()), Claim_Result::In_Use);
    }
    for (const std::string& file : planted) ::unlink(file.c_str());
}

// The value of a device's access ACL as the kernel takes it in the extended
// attribute: version 2, then per entry tag, permissions and id, little-endian.
struct Acl_Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id = 0;
};
enum : std::uint16_t { kUser_Obj = 0x01, kUser = 0x02, kGroup_Obj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };

std::string Acl_Value(const std::vector<Acl_Entry>& entries)
{
    std::string value;
    const auto put = [&value](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    for (const Acl_Entry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return value;
}

// A squatter on the device's name blocks the device exactly when its user may
// open the device for reading and writing, as the kernel decides an open: the
// owner's class alone for the owner, an ACL entry for a named user or group
// as far as the mask lets it, the others' class for the rest. The device is a
// node of the pseudo-terminal's number in a folder of the test's own, so that
// its owner, mode and ACL can be anything.
TEST_F(Port_Claim_Test, ASquatterBlocksOnlyWhenItsUserMayOpenTheDevice)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user and to make device nodes";
    const uid_t other = As_Other_User::kNobody;
    const passwd* entry = ::getpwuid(other);
    ASSERT_NE(entry, nullptr) << "no user " << other << " in the user database";
    const gid_t othersGroup = entry->pw_gid;  // the other user's own group, from the user database
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string node = dir.filePath(QStringLiteral("ttyUSB0")).toStdString();

    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::vector<Acl_Entry> acl;
        bool squatterIsRoot;
        bool listens;
        Claim_Result expected;
    } cases[] = {
        {"only root may open it, the name bound", 0600, 0, 0, {}, false, false, Claim_Result::Ours},
        {"only root may open it, the name listened on", 0600, 0, 0, {}, false, true, Claim_Result::Ours},
        {"anyone may read it, only root write it", 0644, 0, 0, {}, false, true, Claim_Result::Ours},
        {"the squatter's user owns it", 0600, other, 0, {}, false, false, Claim_Result::In_Use},
        {"its owner may not, though its group may", 0060, other, othersGroup, {}, false, false, Claim_Result::Ours},
        {"the squatter's group may", 0660, 0, othersGroup, {}, false, true, Claim_Result::In_Use},
        {"the squatter's group may not, anyone else may", 0606, 0, othersGroup, {}, false, false, Claim_Result::Ours},
        {"anyone may", 0666, 0, 0, {}, false, false, Claim_Result::In_Use},
        {"an ACL entry names the squatter's user (udev's uaccess)", 0, 0, 0,
         {{kUser_Obj, 6}, {kUser, 6, other}, {kGroup_Obj, 6}, {kMask, 6}, {kOther, 0}}, false, true,
         Claim_Result::In_Use},
        {"an ACL entry names the squatter's user, the mask lets it read only", 0, 0, 0,
         {{kUser_Obj, 6}, {kUser, 6, other}, {kGroup_Obj, 4}, {kMask, 4}, {kOther, 0}}, false, true,
         Claim_Result::Ours},
        {"an ACL entry names the squatter's group", 0, 0, 0,
         {{kUser_Obj, 6}, {kGroup_Obj, 0}, {kGroup, 6, othersGroup}, {kMask, 6}, {kOther, 0}}, false, false,
         Claim_Result::In_Use},
        {"an ACL entry refuses the squatter's user, anyone else may", 0, 0, 0,
         {{kUser_Obj, 6}, {kUser, 0, other}, {kGroup_Obj, 6}, {kMask, 6}, {kOther, 6}}, false, false,
         Claim_Result::Ours},
        // An updater of root's from before claims listened only bound theirs.
        {"root's, the name bound", 0600, 0, 0, {}, true, false, Claim_Result::In_Use},
    };
    for (const auto& c : cases) {
        ::unlink(node.c_str());
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | c.mode, Device_Number()), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(node.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(node.c_str(), c.owner, c.group), 0);
        if (!c.acl.empty()) {
            const std::string value = Acl_Value(c.acl);
            if (::setxattr(node.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
                if (errno == ENOTSUP || errno == EOPNOTSUPP) GTEST_SKIP() << "no ACLs in " << dir.path().toStdString();
                FAIL() << c.what << ": " << std::strerror(errno);
            }
        }
        Squatter squatter(!c.squatterIsRoot);
        ASSERT_TRUE(squatter.Bind(Claim_Name(), c.listens)) << c.what;

        platform::Port_Claim claim;
        EXPECT_EQ(claim.Take(node), c.expected) << c.what;
        EXPECT_EQ(claim.Held(), c.expected == Claim_Result::Ours) << c.what;
    }
}

// While a user who may not open the device holds its name, two runs that may
// open it still never hold it together: not while one holds it, not across
// that one's close and reopen under its claim (the bootloader hand-over), not
// when the squatter lets go and the other run finds the plain name free; the
// other takes it once the first lets go. Names taken below the plain one, as
// many as a user likes, make no difference.
TEST_F(Port_Claim_Test, TwoRunsNeverShareTheDeviceBesideASquatter)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    std::vector<Squatter> squatters;
    squatters.emplace_back();
    ASSERT_TRUE(squatters.back().Bind(Claim_Name(), true));
    for (int i = 0; i < 64; ++i) {
        squatters.emplace_back();
        char below[32];
        std::snprintf(below, sizeof below, "/%016x", static_cast<unsigned>(i));
        ASSERT_TRUE(squatters.back().Bind(Claim_Name() + below, i % 2 == 0));
    }

    platform::Port_Claim first, second;
    ASSERT_EQ(first.Take(Device()), Claim_Result::Ours);
    EXPECT_EQ(second.Take(Device()), Claim_Result::In_Use);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(first.Take(Device()), Claim_Result::Ours);  // the reopen under the claim
    EXPECT_EQ(second.Take(Device()), Claim_Result::In_Use);

    squatters.erase(squatters.begin());  // the plain name is free again
    EXPECT_EQ(second.Take(Device()), Claim_Result::In_Use);
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_EQ(second.Take(Device()), Claim_Result::Ours);
    EXPECT_EQ(first.Take(Device()), Claim_Result::In_Use);
}

// Runs racing for the device while a user who may not open it holds its name
// (as the scans of several updaters would): they get it, and never two at
// once. Halfway the squatter starts to let go of the name and take it again,
// so that runs find it free while others hold names below it.
TEST_F(Port_Claim_Test, RacingRunsBesideASquatterNeverShareTheDevice)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    // The squatter's sockets are made before the runs start: the effective
    // user is the whole process's.
    constexpr std::size_t kFlips = 40;
    std::vector<Squatter> sockets;
    for (std::size_t i = 0; i <= kFlips; ++i) sockets.emplace_back();
    ASSERT_TRUE(sockets[0].Bind(Claim_Name()));

    constexpr int kRuns = 4, kTries = 60;
    std::atomic<int> holders{0}, overlaps{0}, claims{0};
    const auto run = [&] {
        for (int i = 0; i < kTries; ++i) {
            platform::Port_Claim claim;
            if (claim.Take(Device()) != Claim_Result::Ours) continue;
            if (++holders > 1) ++overlaps;
            ++claims;
            ::poll(nullptr, 0, 1);  // held a moment, as a run holds it
            --holders;
        }
    };
    {
        std::vector<std::jthread> runs;
        for (int r = 0; r < kRuns; ++r) runs.emplace_back(run);
    }
    EXPECT_GT(claims, 0);
    {
        std::vector<std::jthread> runs;
        for (int r = 0; r < kRuns; ++r) runs.emplace_back(run);
        for (std::size_t i = 1; i <= kFlips; ++i) {
            sockets[i - 1].Close();  // the name is free
            ::poll(nullptr, 0, 1);
            sockets[i].Bind(Claim_Name());  // fails while a run has it
            ::poll(nullptr, 0, 2);
        }
    }
    EXPECT_EQ(overlaps, 0);
}

// Where no claim can be made (here: no descriptor left), the answer says so:
// the port is not to be used unguarded.
TEST_F(Port_Claim_Test, AClaimThatCannotBeMadeIsSaidSo)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int lowest = ::dup(0);
        const rlimit none{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        ::setrlimit(RLIMIT_NOFILE, &none);
        platform::Port_Claim claim;
        const Claim_Result r = claim.Take(Device());
        ::_exit(r == Claim_Result::Cannot_Claim && !claim.Held() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
