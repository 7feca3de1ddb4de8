// Where the home lies on Windows when KIV_HOME does not name it.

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

// Values as the system keeps them (UTF-16), so that a row can hold an unpaired surrogate, which no
// UTF-8 text can carry. A leading "@" stands for a fresh temporary folder, which is also the current
// directory and holds a file named "file".
struct HomeCase {
    const char* what;
    std::optional<std::wstring> kiv_home;
    std::optional<std::wstring> local_app_data;
    std::optional<std::wstring> user_profile;
    std::wstring found;  // the home found; empty when the call is fatal
    std::string fatal;   // the start of the fatal message
};

TEST(WindowsHomeDir, DefaultLocationByTheEnvironment) {
    const std::string must_be_set = "LOCALAPPDATA or USERPROFILE must be set on Windows";
    const std::wstring bad_home = L"C:\\bad\xD800home";
    const std::wstring bad_local = L"C:\\bad\xDC00local";
    const HomeCase rows[] = {
        {"kiv home wins over local app data and user profile", L"@/kiv-home", std::nullopt, std::nullopt,
         L"@/kiv-home", ""},
        {"empty kiv home falls back to local app data", L"", L"@", std::nullopt, L"@/kiv", ""},
        {"empty local app data falls back to user profile", std::nullopt, L"", L"@", L"@/AppData/Local/kiv", ""},
        {"empty user profile gives a home under the current directory", std::nullopt, std::nullopt, L"",
         L"AppData/Local/kiv", ""},
        {"values that are not valid unicode count as unset", bad_home, bad_local, L"@", L"@/AppData/Local/kiv", ""},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, L"", must_be_set},
        {"user profile that is not valid unicode counts as unset", bad_home, bad_local, L"C:\\bad\xD800profile", L"",
         must_be_set},
        {"default home that cannot be created", std::nullopt, L"@/file", std::nullopt, L"",
         "Failed to create kiv home directory"},
    };
    for (const HomeCase& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir temp;
        testing::write_file(temp.path() / "file", "");
        testing::ScopedCurrentDir cwd(temp.path());
        const auto expand = [&](std::optional<std::wstring> value) {
            if (value && value->starts_with(L'@')) value->replace(0, 1, temp.path().wstring());
            return value;
        };
        // A home found before never sticks: every call reads the environment again.
        testing::ScopedEnv earlier{{"KIV_HOME", path_to_utf8(temp.path() / "earlier")}};
        ASSERT_EQ(home_dir(), temp.path() / "earlier");
        fs::remove(temp.path() / "earlier");

        testing::ScopedNativeEnv env{{"KIV_HOME", expand(row.kiv_home)},
                                     {"LOCALAPPDATA", expand(row.local_app_data)},
                                     {"USERPROFILE", expand(row.user_profile)}};
        if (!row.found.empty()) {
            const fs::path found = *expand(row.found);
            EXPECT_EQ(home_dir(), found);
            EXPECT_TRUE(fs::is_directory(found));
        } else {
            const std::string message = testing::fatal_message(home_dir);
            EXPECT_TRUE(message.starts_with(row.fatal)) << message;
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
        EXPECT_EQ(entries, row.found.empty() ? 1u : 2u) << "something besides the home was created";
    }
}

TEST(WindowsHomeDir, PathsUseTheWindowsSeparator) {
    TempDir temp;
    testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path())}};
    EXPECT_EQ(path_to_utf8(psyche_dir()), *path_to_utf8(temp.path()) + "\\psyches\\tracked");
}

}  // namespace
}  // namespace kiv
