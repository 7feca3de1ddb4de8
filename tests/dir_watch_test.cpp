#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The system wakes the wait when an entry is made in the directory, and only then; a directory
// that does not exist cannot be watched.
TEST(DirectoryWatch, WakesWhenAnEntryIsMadeAndOnlyThen) {
    testing::TempDir temp;
    auto watch = DirectoryWatch::open(temp.path());
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_FALSE(watch->wait_until(Clock::now() + 100ms)) << "nothing changed";
    std::ofstream(temp.path() / ".has-messages").close();
    EXPECT_TRUE(watch->wait_until(Clock::now() + 60s));

    const auto missing = DirectoryWatch::open(temp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot watch"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kiv
