/*
 * Tests the text helpers for firmware versions: a version kept in hundredths printed with a
 * locale's decimal separator, the new version's name built from a model number, a revision letter,
 * the colour that says whether two version texts match, and release notes split into lines. The
 * table-driven tests stream each case's key into the failure message, so a failing row names
 * itself.
 */
#include "firmware/release_notes.h"
#include "firmware/version_text.h"

#include <gtest/gtest.h>

namespace {

using namespace firmware;

// The cases run from 0 and 5 (" v0.05") up to the 16-bit maximum 65535 (" v655.35"), so two
// decimals always show.
TEST(VersionText, HundredthsWithTwoDecimals)
{
    // The C locale fixes the separator to a point, whatever the machine's locale.
    const QLocale posix(QLocale::C);
    struct Case {
        std::uint16_t version;
        const char* text;
    };
    const Case cases[] = {
        {230, " v2.30"}, {224, " v2.24"}, {112, " v1.12"}, {5, " v0.05"},
        {0, " v0.00"},   {1000, " v10.00"}, {65535, " v655.35"},
    };
    for (const auto& c : cases) EXPECT_EQ(Version_Text(c.version, posix), QString::fromLatin1(c.text)) << c.version;
}

TEST(VersionText, UsesTheLocaleDecimalSeparatorWithLatinDigits)
{
    EXPECT_EQ(Version_Text(230, QLocale(QLocale::German)), " v2,30");
    // Only the first three characters are compared, so this shows the digits stay Latin without
    // depending on the separator that locale uses.
    EXPECT_EQ(Version_Text(230, QLocale(QLocale::Arabic, QLocale::Egypt)).left(3), " v2");
    EXPECT_EQ(New_Version_Text(6100, 230, QLocale(QLocale::German)), "KX6100 v2,30");
}

TEST(VersionText, NewVersionTextHasNoLeadingZeros)
{
    const QLocale posix(QLocale::C);
    EXPECT_EQ(New_Version_Text(6100, 230, posix), "KX6100 v2.30");
    EXPECT_EQ(New_Version_Text(63, 105, posix), "KX63 v1.05");
}

TEST(VersionText, RevisionLetterFromTwoOn)
{
    struct Case {
        std::uint16_t rev;
        const char* letter;
    };
    // Revisions 0 and 1 give no letter; from 2 on the letter is that position in the alphabet, so
    // 3 gives "c" and 26 gives "z".
    const Case cases[] = {{0, ""}, {1, ""}, {2, "b"}, {3, "c"}, {26, "z"}};
    for (const auto& c : cases) EXPECT_EQ(Revision_Letter(c.rev), QString::fromLatin1(c.letter)) << c.rev;
}

TEST(VersionText, NewVersionColourIgnoresCase)
{
    // Texts that differ only in case still count as a match and give silver.
    EXPECT_EQ(New_Version_Colour("KX6100 v2.30", "kx6100 V2.30"), clSilver);
    EXPECT_EQ(New_Version_Colour("KX6100 v2.30", "KX6100 v2.30"), clSilver);
    EXPECT_EQ(New_Version_Colour("KX6100 v2.30", "????"), clRed);
    EXPECT_EQ(New_Version_Colour("KX6100 v2.30", "KX6100 v2.24"), clRed);
    // Pins the numeric values of both colour constants.
    EXPECT_EQ(clSilver, 12632256u);
    EXPECT_EQ(clRed, 255u);
}

TEST(ReleaseNotes, OneItemPerLine)
{
    struct Case {
        const char* what;
        QByteArray text;
        QStringList lines;
    };
    const Case cases[] = {
        {"trailing CR LF adds nothing", "Title\r\nv2.30\r\n    fix\r\n", {"Title", "v2.30", "    fix"}},
        {"no trailing break", "Title\r\nv2.30\r\n    fix", {"Title", "v2.30", "    fix"}},
        {"inner empty line stays", "a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"lone LF and lone CR end lines too", "a\nb\rc", {"a", "b", "c"}},
        {"a lone line break is one empty line", "\r\n", {""}},
        {"empty text", "", {}},
    };
    // A final line break adds no empty line, while an empty line between two others is kept.
    for (const auto& c : cases) EXPECT_EQ(Release_Note_Lines(c.text), c.lines) << c.what;
}

}  // namespace
