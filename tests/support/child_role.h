#pragma once
// A test that needs processes of its own, as the updater's runs are, starts
// its own binary again with ORVANE_TEST_CHILD naming a role; the binary then
// plays that role instead of running its tests, and its exit code is the
// role's. A role is registered where its test is:
//   const bool kWriter = testsupport::Register_Child_Role("journal-writer", &Write_Rows);

#include <QStringList>

#include <map>
#include <string>

namespace testsupport {

// Given the program's arguments after its name; returns the exit code.
using Child_Role = int (*)(const QStringList& arguments);

inline std::map<std::string, Child_Role>& Child_Roles()
{
    static std::map<std::string, Child_Role> roles;
    return roles;
}

inline bool Register_Child_Role(const char* name, Child_Role role)
{
    Child_Roles()[name] = role;
    return true;
}

inline constexpr const char* kChild_Role_Variable = "ORVANE_TEST_CHILD";

}  // namespace testsupport
