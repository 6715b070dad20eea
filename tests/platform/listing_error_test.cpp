// The device listing when the directory read fails part-way: the kernel can
// return an error from getdents (a USB hub reset under sysfs, an I/O error),
// and the scan step that asked must get a failed listing, not an exception.
//
// The test binary puts its own readdir in front of the C library's, which
// fails after a given number of entries while a test asks it to.
#include "platform/device_registry.h"
#include "sim/adapter_tree.h"

#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>

namespace {

// Entries (other than "." and "..") handed out before readdir fails; -1
// while readdir behaves as the library's.
int g_entriesBeforeError = -1;

}  // namespace

extern "C" dirent* readdir(DIR* dir)
{
    using Readdir = dirent* (*)(DIR*);
    static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    if (g_entriesBeforeError == 0) {
        errno = EIO;
        return nullptr;
    }
    dirent* entry = next(dir);
    const std::string_view name = entry != nullptr ? entry->d_name : "";
    if (g_entriesBeforeError > 0 && entry != nullptr && name != "." && name != "..") --g_entriesBeforeError;
    return entry;
}

namespace {

TEST(Device_Listing, AReadErrorPartWayFailsTheListing)
{
    sim::Adapter_Tree tree;
    for (int n = 0; n < 4; ++n) tree.Add_Adapter(n, "FTDI", std::string());

    g_entriesBeforeError = 1;  // one adapter, then the error
    std::optional<std::vector<std::string>> ids;
    EXPECT_NO_THROW(ids = platform::Serial_Device_Identifiers());
    g_entriesBeforeError = -1;
    EXPECT_EQ(ids, std::nullopt);

    const auto whole = platform::Serial_Device_Identifiers();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 4u);
}

}  // namespace
