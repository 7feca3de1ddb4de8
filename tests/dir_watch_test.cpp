#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <vector>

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

// Drains the wakes of what happened so far: the next wake is news.
void settle(DirectoryWatch& watch) {
    while (watch.wait_until(Clock::now() + 200ms)) {
    }
}

// A watch of several levels wakes for a change in any directory down to its last level, one made
// after the watch began included, even with a directory already inside it when it was seen, and
// says in which (on POSIX: a change below the last level wakes nothing there, while Windows watches
// the whole tree and never says where).
TEST(DirectoryWatch, WakesForChangesDownToItsLevelsInDirectoriesMadeLater) {
    testing::TempDir temp;
    auto watch = DirectoryWatch::open(temp.path(), 2);
    ASSERT_TRUE(watch) << watch.error();
    std::filesystem::create_directories(temp.path() / "perch" / "nested");
    EXPECT_TRUE(watch->wait_until(Clock::now() + 60s));
    settle(*watch);
    (void)watch->take_changed();
    std::ofstream(temp.path() / "perch" / "nested" / "spool.db").close();
    EXPECT_TRUE(watch->wait_until(Clock::now() + 60s)) << "two levels down";
    settle(*watch);
#ifdef _WIN32
    EXPECT_FALSE(watch->take_changed()) << "the system does not say where";
#else
    EXPECT_EQ(watch->take_changed(), std::vector<std::filesystem::path>{temp.path() / "perch" / "nested"});
#endif
    settle(*watch);
    std::ofstream(temp.path() / "perch" / "ready").close();
    EXPECT_TRUE(watch->wait_until(Clock::now() + 60s)) << "one level down";
#ifndef _WIN32
    std::filesystem::create_directories(temp.path() / "perch" / "nested" / "deeper");
    settle(*watch);
    std::ofstream(temp.path() / "perch" / "nested" / "deeper" / "file").close();
    EXPECT_FALSE(watch->wait_until(Clock::now() + 200ms)) << "below the last level";
#endif
}

}  // namespace
}  // namespace kiv
