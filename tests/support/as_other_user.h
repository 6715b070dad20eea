#pragma once
// Runs a stretch of a test as an ordinary user: CI runs as root, which opens
// any device whatever its mode. Outside root nothing changes. The effective
// user comes back when the guard goes, also when an assertion returns early.
#include <unistd.h>

namespace testsupport {

class As_Other_User {
public:
    static constexpr uid_t kNobody = 65534;
    As_Other_User() : wasRoot_(::geteuid() == 0)
    {
        if (wasRoot_ && ::seteuid(kNobody) != 0) wasRoot_ = false;
    }
    ~As_Other_User()
    {
        if (wasRoot_) [[maybe_unused]] const int back = ::seteuid(0);
    }
    As_Other_User(const As_Other_User&) = delete;
    As_Other_User& operator=(const As_Other_User&) = delete;

private:
    bool wasRoot_;
};

}  // namespace testsupport
