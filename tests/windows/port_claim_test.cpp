// The claim on a COM port as a named mutex: one holder at a time, in this
// process or another, and free again once released; whatever holds the name
// holds the port.
#include "platform/port_claim.h"

#include "platform/win32/wide_text_win32.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::Claim_Result;

// Ports far above any real one, so that an updater running on the same
// machine is not disturbed.
constexpr const char* kPort = "\\\\.\\COM9871";
constexpr const char* kOther_Port = "COM9872";

TEST(Port_Claim, OneHolderAtATime)
{
    platform::Port_Claim first, second;
    EXPECT_EQ(first.Take(kPort), Claim_Result::Ours);
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(first.Take("COM9871"), Claim_Result::Ours);  // the same port, ours already
    EXPECT_EQ(second.Take(kPort), Claim_Result::In_Use);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(second.Take(kOther_Port), Claim_Result::Ours);
    first.Release();
    EXPECT_FALSE(first.Held());
    EXPECT_EQ(first.Take(kPort), Claim_Result::Ours);
    // Moving to another port gives the first one up.
    EXPECT_EQ(first.Take("COM9873"), Claim_Result::Ours);
    platform::Port_Claim third;
    EXPECT_EQ(third.Take(kPort), Claim_Result::Ours);
}

TEST(Port_Claim, APathThatIsNoComPortIsNotGuarded)
{
    platform::Port_Claim claim;
    EXPECT_EQ(claim.Take("C:\\not-a-port"), Claim_Result::Ours);
    EXPECT_FALSE(claim.Held());
    EXPECT_EQ(platform::Port_Claim::Name_Of(3), "orvane-updater-COM3");
}

// Another program's object under the claim's name, of another kind or one
// this user may not open, holds the port as another updater's mutex does:
// the port is in use, not a claim that cannot be made.
TEST(Port_Claim, WhateverHoldsTheNameHoldsThePort)
{
    const std::wstring name = L"Global\\" + platform::win32::Wide(platform::Port_Claim::Name_Of(9874));
    PSECURITY_DESCRIPTOR nobodyMayOpen = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &nobodyMayOpen,
                                                                       nullptr));
    SECURITY_ATTRIBUTES closed{sizeof closed, nobodyMayOpen, FALSE};
    const struct {
        const char* what;
        HANDLE (*make)(const std::wstring&, SECURITY_ATTRIBUTES*);
    } cases[] = {
        {"an event",
         [](const std::wstring& n, SECURITY_ATTRIBUTES*) { return ::CreateEventW(nullptr, TRUE, FALSE, n.c_str()); }},
        {"a mutex this user may not open",
         [](const std::wstring& n, SECURITY_ATTRIBUTES* sa) { return ::CreateMutexW(sa, FALSE, n.c_str()); }},
    };
    for (const auto& c : cases) {
        const HANDLE theirs = c.make(name, &closed);
        ASSERT_NE(theirs, nullptr) << c.what;
        platform::Port_Claim claim;
        EXPECT_EQ(claim.Take("COM9874"), Claim_Result::In_Use) << c.what;
        EXPECT_FALSE(claim.Held()) << c.what;
        ::CloseHandle(theirs);
        EXPECT_EQ(claim.Take("COM9874"), Claim_Result::Ours) << c.what;
    }
    ::LocalFree(nobodyMayOpen);
}

// Run only as the child of the test below: takes the port named in the
// environment and passes when the result is the one expected there.
TEST(Port_Claim_Child, DISABLED_TakesThePort)
{
    const char* port = std::getenv("ORVANE_CLAIM_PORT");
    const char* expected = std::getenv("ORVANE_CLAIM_EXPECTED");
    ASSERT_NE(port, nullptr);
    ASSERT_NE(expected, nullptr);
    platform::Port_Claim claim;
    EXPECT_EQ(claim.Take(port) == Claim_Result::In_Use ? "in_use" : "ours", std::string(expected));
}

// Runs this test program once more, as the child test above; true when it passed.
bool Child_Finds(const char* expected)
{
    ::SetEnvironmentVariableW(L"ORVANE_CLAIM_PORT", L"COM9871");
    ::SetEnvironmentVariableW(L"ORVANE_CLAIM_EXPECTED", platform::win32::Wide(expected).c_str());
    wchar_t self[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=Port_Claim_Child.DISABLED_TakesThePort";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        return false;
    DWORD code = 1;
    if (::WaitForSingleObject(child.hProcess, 60'000) == WAIT_OBJECT_0) ::GetExitCodeProcess(child.hProcess, &code);
    else ::TerminateProcess(child.hProcess, 1);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    return code == 0;
}

TEST(Port_Claim, AnotherProcessFindsItTakenUntilReleased)
{
    platform::Port_Claim claim;
    ASSERT_EQ(claim.Take(kPort), Claim_Result::Ours);
    EXPECT_TRUE(Child_Finds("in_use"));
    claim.Release();
    EXPECT_TRUE(Child_Finds("ours"));
}

}  // namespace
