#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kiv {
namespace {

TEST(PathText, NonAsciiNamesRoundTripThroughTheFileSystem) {
    testing::TempDir temp;
    const std::string name = "\xC3\xA9l\xC3\xA8ve-\xF0\x9F\xA6\x89";
    std::filesystem::create_directory(temp.path() / path_from_utf8(name));
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        found = path_to_utf8(entry.path().filename()).value_or("<not unicode>");
    }
    EXPECT_EQ(found, name);
    EXPECT_EQ(path_display(path_from_utf8(name)), name);
}

}  // namespace
}  // namespace kiv
