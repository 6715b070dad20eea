// A run's log file on Windows: made only where nothing is, held against
// removal while open, renamed without replacing anything, in a folder whose
// name is not ASCII (a profile folder may have any name).
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class Log_Folder : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / fs::path(u8"orvane-log-Jürgen-日本");
        fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directories(folder));
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string Path(const char* name) const
    {
        const std::u8string text = (folder / name).u8string();
        return std::string(text.begin(), text.end());
    }
    fs::path folder;
};

TEST_F(Log_Folder, AFileIsMadeOnlyWhereNothingIs)
{
    platform::New_File made = platform::Create_New_File(Path("run.log"));
    ASSERT_NE(made.file, nullptr) << made.error;
    std::fputs("line\n", made.file);
    const platform::New_File again = platform::Create_New_File(Path("run.log"));
    EXPECT_EQ(again.file, nullptr);
    EXPECT_TRUE(again.taken);

    // Held while open: another run's clean-up leaves it alone, and its own
    // run can still give it its name.
    platform::Remove_Unless_Held(Path("run.log"));
    EXPECT_TRUE(fs::exists(folder / "run.log"));
    bool taken = true;
    ASSERT_TRUE(platform::Rename_No_Replace(Path("run.log"), Path("run-COM3.log"), taken));
    platform::Remove_Unless_Held(Path("run-COM3.log"));
    EXPECT_TRUE(fs::exists(folder / "run-COM3.log"));
    std::fclose(made.file);
    fs::rename(folder / "run-COM3.log", folder / "run.log");
    std::ifstream in(folder / "run.log", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "line\n");
    in.close();
    platform::Remove_Unless_Held(Path("run.log"));
    EXPECT_FALSE(fs::exists(folder / "run.log"));

    const platform::New_File nowhere = platform::Create_New_File(Path("no-such-folder\\run.log"));
    EXPECT_EQ(nowhere.file, nullptr);
    EXPECT_FALSE(nowhere.taken);
    EXPECT_FALSE(nowhere.error.empty());
}

TEST_F(Log_Folder, ARenameNeverReplaces)
{
    std::ofstream(folder / "a.log") << "a";
    std::ofstream(folder / "b.log") << "b";
    bool taken = false;
    EXPECT_FALSE(platform::Rename_No_Replace(Path("a.log"), Path("b.log"), taken));
    EXPECT_TRUE(taken);
    EXPECT_TRUE(platform::Rename_No_Replace(Path("a.log"), Path("c.log"), taken));
    EXPECT_FALSE(taken);
    EXPECT_FALSE(fs::exists(folder / "a.log"));
    EXPECT_FALSE(platform::Rename_No_Replace(Path("a.log"), Path("d.log"), taken));  // gone
    EXPECT_FALSE(taken);
}

}  // namespace
