// The version resource read back from a program's file: this test program
// carries one (version_resource.rc) in British English, code page 1252, as
// the updater's programs do.
#include "platform/version_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// The size query comes first and the vector is sized to it; an empty vector means any failure, a
// size of 0 included.
std::vector<char> Own_Block()
{
    const std::string self = platform::OwnExecutablePath();
    const std::uint32_t size = platform::GetFileVersionInfoSize(self);
    std::vector<char> block(size);
    if (size == 0 || !platform::GetFileVersionInfo(self, block)) block.clear();
    return block;
}

TEST(Version_Resource, IsReadBackFromTheProgramsFile)
{
    const std::vector<char> block = Own_Block();
    ASSERT_FALSE(block.empty()) << platform::OwnExecutablePath();
    const auto translation = platform::QueryTranslation(block);
    ASSERT_TRUE(translation);
    // 0x0809 is British English and 0x04E4 is 1252; the string paths below join these two as
    // 080904E4.
    EXPECT_EQ(translation->language, 0x0809);
    EXPECT_EQ(translation->codePage, 0x04E4);
    EXPECT_EQ(platform::QueryVersionString(block, "\\StringFileInfo\\080904E4\\FileVersion"), "4.3.2.1");
    EXPECT_EQ(platform::QueryVersionString(block, "\\StringFileInfo\\080904E4\\ProductName"),
              "Orvane Firmware Updater");
    // A name the resource does not hold and a translation it does not hold both give nullopt, not
    // an empty string.
    EXPECT_EQ(platform::QueryVersionString(block, "\\StringFileInfo\\080904E4\\InternalName"), std::nullopt);
    EXPECT_EQ(platform::QueryVersionString(block, "\\StringFileInfo\\040904B0\\FileVersion"), std::nullopt);
}

TEST(Version_Resource, AFileWithoutOneHasNone)
{
    const auto file = std::filesystem::temp_directory_path() / "orvane-version-test.txt";
    const std::string text = file.string();
    // A text file is not a program, so it has no version block; after removal, a missing file also
    // reports 0.
    std::ofstream(file) << "no program";
    EXPECT_EQ(platform::GetFileVersionInfoSize(text), 0u);
    std::filesystem::remove(file);
    EXPECT_EQ(platform::GetFileVersionInfoSize(text), 0u);  // no file at all
}

TEST(Version_Resource, ABlockThatIsCutOffOrGarbledIsNoBlock)
{
    const std::vector<char> block = Own_Block();
    // More than 64 bytes, so the 40-byte cut is surely shorter than the length the block declares.
    ASSERT_GT(block.size(), 64u);
    // Shorter than its own length says: not walked at all.
    const std::span<const char> cut(block.data(), 40);
    EXPECT_EQ(platform::QueryTranslation(cut), std::nullopt);
    EXPECT_EQ(platform::QueryVersionString(cut, "\\StringFileInfo\\080904E4\\FileVersion"), std::nullopt);
    // A block of the same size filled with 0x7f, and an empty span, must both yield no
    // translation.
    const std::vector<char> garbage(block.size(), '\x7f');
    EXPECT_EQ(platform::QueryTranslation(garbage), std::nullopt);
    EXPECT_EQ(platform::QueryTranslation({}), std::nullopt);
}

}  // namespace
