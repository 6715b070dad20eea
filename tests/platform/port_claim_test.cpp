// The claim that keeps a port ours across our own close and reopen: a second
// claimant (another updater) is refused while it is held, and takes it once
// it is given up; a path that is no device is not guarded.
#include "platform/port_claim.h"

#include <QTemporaryDir>

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(Port_Claim, OneHolderAtATime)
{
    QTemporaryDir locks;
    platform::Port_Claim::Set_Folder(locks.path().toStdString());
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);

    platform::Port_Claim first, second;
    EXPECT_TRUE(first.Take(name));
    EXPECT_TRUE(first.Take(name));  // ours already
    EXPECT_FALSE(second.Take(name));
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_TRUE(second.Take(name));
    EXPECT_FALSE(first.Take(name));

    EXPECT_TRUE(first.Take(locks.filePath(QStringLiteral("no-such-device")).toStdString()));
    EXPECT_FALSE(first.Held());

    ::close(master);
    ::close(slave);
    platform::Port_Claim::Set_Folder(::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp");
}

}  // namespace
