// Where the home lies on POSIX systems when KIV_HOME does not name it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kiv/home.h"
#include "platform/path_text.h"
#include "store/files.h"
#include "support/current_dir.h"
#include "support/fatal.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Values as the system keeps them (bytes), so that a row can hold one that is not UTF-8. An "@"
// stands for a fresh temporary folder, which is also the current directory and holds a file
// named "file".
struct HomeCase {
    const char* what;
    std::optional<std::string> kiv_home;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string found;  // the home found; empty when the call is fatal
    std::string fatal;  // the start of the fatal message
};

TEST(PosixHomeDir, DefaultLocationByTheEnvironment) {
    const std::string must_be_set = "KIV_HOME, XDG_DATA_HOME or HOME must be set";
    const HomeCase rows[] = {
        {"xdg data home when absolute", std::nullopt, "@/data", "@/user", "@/data/kiv", ""},
        {"home when xdg data home is unset", std::nullopt, std::nullopt, "@", "@/.local/share/kiv", ""},
        {"home when xdg data home is empty", std::nullopt, "", "@", "@/.local/share/kiv", ""},
        {"home when xdg data home is relative", std::nullopt, "relative/data", "@", "@/.local/share/kiv", ""},
        {"empty kiv home is ignored", "", "@", std::nullopt, "@/kiv", ""},
        {"kiv home that is not utf-8 counts as unset", "@/bad\xFF", "@", std::nullopt, "@/kiv", ""},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "", must_be_set},
        {"empty home counts as unset", std::nullopt, std::nullopt, "", "", must_be_set},
        {"default home that cannot be created", std::nullopt, "@/file", std::nullopt, "",
         "Failed to create kiv home directory: @/file/kiv: "},
    };
    for (const HomeCase& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir temp;
        testing::write_file(temp.path() / "file", "");
        testing::ScopedCurrentDir cwd(temp.path());
        const auto expand = [&](std::optional<std::string> value) {
            for (std::size_t at; value && (at = value->find('@')) != std::string::npos;) {
                value->replace(at, 1, temp.path().native());
            }
            return value;
        };
        // A home found before never sticks: every call reads the environment again.
        testing::ScopedEnv earlier{{"KIV_HOME", path_to_utf8(temp.path() / "earlier")}};
        ASSERT_EQ(home_dir(), temp.path() / "earlier");
        fs::remove(temp.path() / "earlier");

        testing::ScopedNativeEnv env{{"KIV_HOME", expand(row.kiv_home)},
                                     {"XDG_DATA_HOME", expand(row.xdg_data_home)},
                                     {"HOME", expand(row.home)}};
        if (!row.found.empty()) {
            const fs::path found = *expand(row.found);
            EXPECT_EQ(home_dir(), found);
            EXPECT_TRUE(fs::is_directory(found));
        } else {
            const std::string message = testing::fatal_message(home_dir);
            EXPECT_TRUE(message.starts_with(*expand(row.fatal))) << message;
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
        EXPECT_EQ(entries, row.found.empty() ? 1u : 2u) << "something besides the home was created";
    }
}

}  // namespace
}  // namespace kiv
