// Where the home lies on Windows when KIV_HOME does not name it.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/owlery.h"
#include "platform/path_text.h"
#include "support/current_dir.h"
#include "support/fatal.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::fatal_message;

constexpr const char* kMustBeSet = "LOCALAPPDATA or USERPROFILE must be set on Windows";

TEST(WindowsHomeDir, KivHomeWinOverLocalAppDataAndUserProfile) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "kiv-home")},
                  {"LOCALAPPDATA", std::nullopt},
                  {"USERPROFILE", std::nullopt}};
    EXPECT_EQ(home_dir(), temp.path() / "kiv-home");
}

TEST(WindowsHomeDir, EmptyKivHomeFallsBackToLocalAppData) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", ""}, {"LOCALAPPDATA", path_to_utf8(temp.path())}, {"USERPROFILE", std::nullopt}};
    EXPECT_EQ(home_dir(), temp.path() / "kiv");
    EXPECT_TRUE(fs::is_directory(temp.path() / "kiv"));
}

TEST(WindowsHomeDir, EmptyLocalAppDataFallsBackToUserProfile) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", std::nullopt}, {"LOCALAPPDATA", ""}, {"USERPROFILE", path_to_utf8(temp.path())}};
    EXPECT_EQ(home_dir(), temp.path() / "AppData" / "Local" / "kiv");
    EXPECT_TRUE(fs::is_directory(temp.path() / "AppData" / "Local" / "kiv"));
}

TEST(WindowsHomeDir, EmptyUserProfileGivesAHomeUnderTheCurrentDirectory) {
    TempDir temp;
    testing::ScopedCurrentDir cwd(temp.path());
    ScopedEnv env{{"KIV_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", ""}};
    EXPECT_EQ(home_dir(), fs::path("AppData") / "Local" / "kiv");
    EXPECT_TRUE(fs::is_directory(temp.path() / "AppData" / "Local" / "kiv"));
}

TEST(WindowsHomeDir, NothingSetIsFatalEvenWhenAnEarlierHomeExists) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", std::nullopt}, {"LOCALAPPDATA", path_to_utf8(temp.path())}, {"USERPROFILE", std::nullopt}};
    ASSERT_EQ(home_dir(), temp.path() / "kiv");
    ScopedEnv unset{{"LOCALAPPDATA", std::nullopt}};
    const std::string message = fatal_message(home_dir);
    EXPECT_TRUE(message.starts_with(kMustBeSet)) << message;
}

TEST(WindowsHomeDir, ValuesThatAreNotValidUnicodeCountAsUnset) {
    TempDir temp;
    ScopedEnv env{{"USERPROFILE", path_to_utf8(temp.path())}};
    // An unpaired surrogate cannot be written as UTF-8, so these are set through the UTF-16 API.
    ::SetEnvironmentVariableW(L"KIV_HOME", L"C:\\bad\xD800home");
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\bad\xDC00local");
    EXPECT_EQ(home_dir(), temp.path() / "AppData" / "Local" / "kiv");

    ::SetEnvironmentVariableW(L"USERPROFILE", L"C:\\bad\xD800profile");
    const std::string message = fatal_message(home_dir);
    EXPECT_TRUE(message.starts_with(kMustBeSet)) << message;
    ::SetEnvironmentVariableW(L"KIV_HOME", nullptr);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
}

TEST(WindowsHomeDir, DefaultHomeThatCannotBeCreatedIsFatal) {
    TempDir temp;
    testing::write_file(temp.path() / "file", "");
    ScopedEnv env{{"KIV_HOME", std::nullopt}, {"LOCALAPPDATA", path_to_utf8(temp.path() / "file")}};
    const std::string message = fatal_message(home_dir);
    EXPECT_TRUE(message.starts_with("Failed to create kiv home directory")) << message;
}

TEST(WindowsHomeDir, PathsUseTheWindowsSeparator) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path())}};
    EXPECT_EQ(path_to_utf8(psyche_dir()), *path_to_utf8(temp.path()) + "\\psyches\\tracked");
}

}  // namespace
}  // namespace kiv
