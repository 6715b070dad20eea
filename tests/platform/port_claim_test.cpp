// The claim that keeps a port ours across our own close and reopen: a second
// claimant (another updater, of any user) is refused while it is held and
// takes it once it is given up; nothing a user can put in a shared folder
// changes that; a claim that cannot be made is said so, never skipped; a path
// that is no device is not guarded.
#include "platform/port_claim.h"

#include "tests/support/as_other_user.h"

#include <QFile>
#include <QTemporaryDir>

#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using platform::Claim_Result;

class Port_Claim_Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, name_, nullptr, nullptr), 0); }
    void TearDown() override
    {
        ::close(master_);
        ::close(slave_);
    }
    std::string Device() const { return name_; }
    std::string Claim_Name() const
    {
        struct stat st {};
        ::stat(name_, &st);
        return platform::Port_Claim::Name_Of(major(st.st_rdev), minor(st.st_rdev));
    }

private:
    int master_ = -1, slave_ = -1;
    char name_[256]{};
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
        const testsupport::As_Other_User other;
        EXPECT_EQ(theirs.Take(Device()), Claim_Result::Ours);
        EXPECT_TRUE(theirs.Held());
    }
    EXPECT_EQ(mine.Take(Device()), Claim_Result::In_Use);
    theirs.Release();
    EXPECT_EQ(mine.Take(Device()), Claim_Result::Ours);
    {
        const testsupport::As_Other_User other;
        EXPECT_EQ(theirs.Take(Device()), Claim_Result::In_Use);
    }
    for (const std::string& file : planted) ::unlink(file.c_str());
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
