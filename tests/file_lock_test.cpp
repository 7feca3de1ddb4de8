#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATime) {
    testing::TempDir dir;
    const fs::path file = dir.path() / ".holder";
    auto first = FileLock::try_lock(file);
    ASSERT_TRUE(first && *first) << (first ? "held" : first.error());
    auto second = FileLock::try_lock(file);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    first->reset();
    auto third = FileLock::try_lock(file);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(*third);
}

// Stop may remove a perch around a listener that is only starting, and another listener may then
// make the file anew and lock it: the lock of the file that was opened before its removal must not
// count, or both would hold the perch.
TEST(FileLock, AFileRemovedAndMadeAnewBetweenTheOpenAndTheLockIsOpenedAgain) {
    testing::TempDir dir;
    const fs::path file = dir.path() / ".holder";
    std::optional<FileLock> other;
    bool name_reused = false;
    std::string problem;
    const auto replace_and_hold = [&] {
        if (other || !problem.empty()) return;  // once
        std::error_code error;
        fs::remove(file, error);
        if (error || fs::exists(file)) {
            // This system keeps the name of a file open elsewhere until its last handle closes: no
            // other holder can make it anew meanwhile, so the moment cannot arise.
            problem = "kept";
            return;
        }
        auto taken = FileLock::try_lock(file);
        if (!taken) {
            problem = "kept";  // the name is not free again until the open file is closed
            return;
        }
        if (!*taken) {
            problem = "the new file could not be locked";
            return;
        }
        name_reused = true;
        other.emplace(std::move(**taken));
    };
    auto lock = FileLock::try_lock(file, replace_and_hold);
    if (problem == "kept") GTEST_SKIP() << "a removed file keeps its name while it is open here";
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(name_reused);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_FALSE(*lock) << "locked the removed file while another holds the one its name names";
}

}  // namespace
}  // namespace kiv
