// Where the home lies on POSIX systems when KIV_HOME does not name it.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/owlery.h"
#include "platform/path_text.h"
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

TEST(PosixHomeDir, XdgDataHomeWhenAbsolute) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", std::nullopt},
                  {"XDG_DATA_HOME", path_to_utf8(temp.path() / "data")},
                  {"HOME", path_to_utf8(temp.path() / "user")}};
    EXPECT_EQ(home_dir(), temp.path() / "data" / "kiv");
    EXPECT_TRUE(fs::is_directory(temp.path() / "data" / "kiv"));
    EXPECT_FALSE(fs::exists(temp.path() / "user"));
}

TEST(PosixHomeDir, HomeWhenXdgDataHomeIsUnsetEmptyOrRelative) {
    for (const std::optional<std::string>& xdg : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                  std::optional<std::string>{"relative/data"}}) {
        TempDir temp;
        ScopedEnv env{{"KIV_HOME", std::nullopt}, {"XDG_DATA_HOME", xdg}, {"HOME", path_to_utf8(temp.path())}};
        EXPECT_EQ(home_dir(), temp.path() / ".local" / "share" / "kiv");
        EXPECT_TRUE(fs::is_directory(temp.path() / ".local" / "share" / "kiv"));
    }
}

TEST(PosixHomeDir, EmptyKivHomeIsIgnored) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", ""}, {"XDG_DATA_HOME", path_to_utf8(temp.path())}};
    EXPECT_EQ(home_dir(), temp.path() / "kiv");
}

TEST(PosixHomeDir, KivHomeThatIsNotUtf8CountsAsUnset) {
    TempDir temp;
    ScopedEnv env{{"XDG_DATA_HOME", path_to_utf8(temp.path())}};
    ::setenv("KIV_HOME", (temp.path().native() + "/bad\xFF").c_str(), 1);
    EXPECT_EQ(home_dir(), temp.path() / "kiv");
    ::unsetenv("KIV_HOME");
}

TEST(PosixHomeDir, NothingSetIsFatal) {
    ScopedEnv env{{"KIV_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
    EXPECT_EQ(fatal_message(home_dir), "KIV_HOME, XDG_DATA_HOME or HOME must be set");
}

TEST(PosixHomeDir, EmptyHomeCountsAsUnset) {
    ScopedEnv env{{"KIV_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", ""}};
    EXPECT_EQ(fatal_message(home_dir), "KIV_HOME, XDG_DATA_HOME or HOME must be set");
}

TEST(PosixHomeDir, DefaultHomeThatCannotBeCreatedIsFatal) {
    TempDir temp;
    testing::write_file(temp.path() / "file", "");
    ScopedEnv env{{"KIV_HOME", std::nullopt}, {"XDG_DATA_HOME", path_to_utf8(temp.path() / "file")}};
    const std::string message = fatal_message(home_dir);
    EXPECT_TRUE(message.starts_with("Failed to create kiv home directory")) << message;
}

}  // namespace
}  // namespace kiv
