/*
 * Checks how KIV_HOME decides the home directory and the fixed directories beneath it. The
 * accessors both return a path and create what is missing there, so the tests look at the returned
 * value and at the disk. Each test points KIV_HOME into a temporary folder before it calls an
 * accessor, because the variable is read at the call. An entry that already exists is accepted
 * whatever its kind, while a failed creation is fatal and reaches the test as text through
 * fatal_message.
 */
#include "kiv/home.h"
#include "store/files.h"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(HomeDir, KivHomeNamingAnExistingDirectoryIsTheHome) {
    TempDir temp;
    ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path())}};
    EXPECT_EQ(home_dir(), temp.path());
}

TEST(HomeDir, KivHomeIsCreatedWithMissingAncestors) {
    TempDir temp;
    const fs::path home = temp.path() / "a" / "b" / "kiv";
    ScopedEnv env{{"KIV_HOME", path_to_utf8(home)}};
    EXPECT_EQ(home_dir(), home);
    EXPECT_TRUE(fs::is_directory(home));
}

// A regular file stands where a parent directory is needed, so "file/home" cannot be made whatever
// rights the user has.
TEST(HomeDir, KivHomeThatCannotBeCreatedIsFatalWithItsOwnMessage) {
    TempDir temp;
    testing::write_file(temp.path() / "file", "not a directory");
    ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "file" / "home")}};
    // Only the start is compared, as the rest of the message may vary. The second call runs only
    // when the check fails, to print the full text.
    EXPECT_TRUE(fatal_message(home_dir).starts_with("Failed to create KIV_HOME directory"))
        << fatal_message(home_dir);
}

TEST(HomeDir, RelativeKivHomeStaysRelativeToTheCurrentDirectory) {
    TempDir temp;
    testing::ScopedCurrentDir cwd(temp.path());
    ScopedEnv env{{"KIV_HOME", "rel/home"}};
    // The path comes back as written, not made absolute, so it names another place once the
    // current directory changes.
    EXPECT_EQ(home_dir(), fs::path("rel") / "home");
    EXPECT_TRUE(fs::is_directory(temp.path() / "rel" / "home"));
}

// Creation is skipped when something already has the name, so a file passes here and the trouble
// shows only when a child is made.
TEST(HomeDir, HomeThatIsARegularFilePassesTheEnsureRule) {
    TempDir temp;
    testing::write_file(temp.path() / "home", "");
    ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "home")}};
    EXPECT_EQ(home_dir(), temp.path() / "home");
    EXPECT_TRUE(fs::is_regular_file(temp.path() / "home"));
}

TEST(HomeDir, NonAsciiKivHomeIsUsedAsWritten) {
    TempDir temp;
    // The bytes are the UTF-8 forms of "é" and "→", with spaces around the arrow. A conversion
    // through a narrower code page would lose them.
    const std::string home = *path_to_utf8(temp.path()) + "/h\xC3\xA9me \xE2\x86\x92 kiv";
    ScopedEnv env{{"KIV_HOME", home}};
    EXPECT_EQ(path_to_utf8(owlery_dir()), path_to_utf8(path_from_utf8(home) / "owlery"));
    EXPECT_TRUE(fs::is_directory(path_from_utf8(home) / "owlery"));
}

TEST(FixedDirs, AccessorsCreateTheirDirectoriesOnAFreshHome) {
    TempDir temp;
    const fs::path home = temp.path() / "fresh";
    ScopedEnv env{{"KIV_HOME", path_to_utf8(home)}};

    EXPECT_EQ(owlery_dir(), home / "owlery");
    EXPECT_EQ(psyche_dir(), home / "psyches" / "tracked");
    EXPECT_EQ(status_dir(), home / "status");

    EXPECT_TRUE(fs::is_directory(home / "owlery"));
    EXPECT_TRUE(fs::is_directory(home / "psyches" / "tracked"));
    EXPECT_TRUE(fs::is_directory(home / "status"));
    // Only the doctor looks for these; nothing here creates them.
    EXPECT_FALSE(fs::exists(home / "pulses"));
    EXPECT_FALSE(fs::exists(home / "logs_latest"));
}

// A home remembered from the first call would give "one/owlery" again instead of "two/owlery".
TEST(FixedDirs, FollowTheHomeWhenKivHomeChangesBetweenCalls) {
    TempDir temp;
    {
        ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "one")}};
        EXPECT_EQ(owlery_dir(), temp.path() / "one" / "owlery");
    }
    ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "two")}};
    EXPECT_EQ(owlery_dir(), temp.path() / "two" / "owlery");
}

TEST(FixedDirs, EachFailureNamesItsDirectory) {
    struct Accessor {
        fs::path (*call)();
        const char* child;
        const char* message;
    };
    const Accessor accessors[] = {
        {owlery_dir, "owlery", "Failed to create owlery directory"},
        {psyche_dir, "psyches", "Failed to create psyche directory"},
        {status_dir, "status", "Failed to create status directory"},
    };
    for (const Accessor& accessor : accessors) {
        TempDir temp;
        // The home exists as a regular file, so it passes the ensure rule and its children cannot be made.
        testing::write_file(temp.path() / "home", "");
        ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "home")}};
        const std::string message = fatal_message(accessor.call);
        EXPECT_TRUE(message.starts_with(accessor.message)) << message;
    }
}

// The path is returned although it is no directory, so a caller learns of that only on using it.
TEST(FixedDirs, ExistingEntryOfAnyKindIsLeftAlone) {
    TempDir temp;
    testing::write_file(temp.path() / "status", "a file where the status directory goes");
    ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path())}};
    EXPECT_EQ(status_dir(), temp.path() / "status");
    EXPECT_TRUE(fs::is_regular_file(temp.path() / "status"));
}

}  // namespace
}  // namespace kiv
