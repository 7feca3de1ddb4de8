// The kernel's text files under /proc, read whole whatever their size says (nothing) and however
// little each read gives (a page).

#include "platform/proc_file_posix.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace kiv {
namespace {

TEST(ProcFile, IsReadToItsEndBeyondAPage) {
    const auto stat = read_proc_file("/proc/self/stat");
    ASSERT_TRUE(stat) << stat.error();
    EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;

    // The memory map of a test program holds far more than a page.
    const auto maps = read_proc_file("/proc/self/maps");
    ASSERT_TRUE(maps) << maps.error();
    EXPECT_GT(maps->size(), 4096u);
    EXPECT_TRUE(maps->ends_with('\n'));
}

TEST(ProcFile, SaysWhyItCannotBeRead) {
    const auto missing = read_proc_file("/proc/0/stat");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot open /proc/0/stat: No such file or directory");
    const auto too_large = read_proc_file("/proc/self/maps", 100);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "/proc/self/maps holds more than 100 bytes");
}

}  // namespace
}  // namespace kiv
