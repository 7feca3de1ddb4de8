/*
 * Runs enumerate_perches against a real directory tree. Each test gets a temporary home that
 * KIV_HOME points at, builds perches under its owlery, then calls the scan, which takes no
 * arguments and so finds the tree through the environment. The results are compared by id and,
 * where two places compete, by directory.
 */
#include "store/perch_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "support/files.h"
#include "support/perch_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;
using testing::make_perch;

class Discovery : public ::testing::Test {
protected:
    testing::TempDir temp_;
    // Declared after temp_ because it reads that path when built. Members are destroyed in
    // reverse, so this one goes while the directory still exists.
    testing::ScopedEnv env_{{"KIV_HOME", path_to_utf8(temp_.path())}};
    fs::path owlery() const { return temp_.path() / "owlery"; }

    // Keeps the scan's order and duplicates, so a comparison without a sort checks both.
    static std::vector<std::string> ids(const std::vector<PerchEntry>& entries) {
        std::vector<std::string> found;
        for (const PerchEntry& entry : entries) found.push_back(entry.id);
        return found;
    }
};

TEST_F(Discovery, EmptyOrFreshOwleryHasNoPerches) {
    EXPECT_TRUE(enumerate_perches().empty());
    // The enumeration above made this directory; the fixture only names it, so the order of these
    // two checks matters.
    EXPECT_TRUE(fs::is_directory(owlery()));
}

TEST_F(Discovery, FlatPerchComesBeforeItsNestedOnes) {
    make_perch(owlery() / "scout", info_text(1));
    make_perch(owlery() / "scout" / "nested" / "scout-w1", info_text(2));
    const auto entries = enumerate_perches();
    ASSERT_EQ(ids(entries), (std::vector<std::string>{"scout", "scout-w1"}));
    EXPECT_EQ(entries[0].dir, owlery() / "scout");
    EXPECT_EQ(entries[1].dir, owlery() / "scout" / "nested" / "scout-w1");
    EXPECT_EQ(std::get<std::uint32_t>(entries[1].info.pid), 2u);
}

TEST_F(Discovery, NestedTwinReplacesTheFlatPerch) {
    make_perch(owlery() / "scout-psyche", info_text(1));
    make_perch(owlery() / "scout" / "nested" / "scout-psyche", info_text(2));
    const auto entries = enumerate_perches();
    ASSERT_EQ(ids(entries), std::vector<std::string>{"scout-psyche"});
    EXPECT_EQ(entries[0].dir, owlery() / "scout" / "nested" / "scout-psyche");
}

// Two nested perches do not replace each other, unlike a flat perch and its nested twin.
TEST_F(Discovery, SameNestedIdUnderTwoParentsIsKeptTwice) {
    make_perch(owlery() / "a" / "nested" / "x-w1", info_text(1));
    make_perch(owlery() / "b" / "nested" / "x-w1", info_text(2));
    EXPECT_EQ(ids(enumerate_perches()), (std::vector<std::string>{"x-w1", "x-w1"}));
}

TEST_F(Discovery, ParentWithoutAValidInfoFileStillYieldsItsNestedPerches) {
    make_perch(owlery() / "holder", "");
    make_perch(owlery() / "holder" / "nested" / "holder-w1", info_text(1));
    make_perch(owlery() / "broken", "{not json");
    make_perch(owlery() / "broken" / "nested" / "broken-psyche", info_text(2));
    auto found = ids(enumerate_perches());
    // Sorted because the test relies on no order between perches of different parents.
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<std::string>{"broken-psyche", "holder-w1"}));
}

TEST_F(Discovery, OnlyOneLevelOfNestingIsScanned) {
    make_perch(owlery() / "a", info_text(1));
    make_perch(owlery() / "a" / "nested" / "b", info_text(2));
    // "c" lies two levels down, below a perch that is itself nested, so it is left out.
    make_perch(owlery() / "a" / "nested" / "b" / "nested" / "c", info_text(3));
    EXPECT_EQ(ids(enumerate_perches()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Discovery, FilesInTheOwleryAndInNestedAreSkipped) {
    fs::create_directories(owlery());
    testing::write_file(owlery() / ".registry", "");
    testing::write_file(owlery() / ".session-cache", "");
    make_perch(owlery() / "a", info_text(1));
    testing::write_file(owlery() / "a" / "nested", "a file, not a directory");
    make_perch(owlery() / "b", info_text(2));
    make_perch(owlery() / "b" / "nested", "");
    // The text would serve as an info file, but an entry of "nested" has to be a directory to
    // count.
    testing::write_file(owlery() / "b" / "nested" / "stray", info_text(3));
    auto found = ids(enumerate_perches());
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Discovery, NonAsciiIdsAreFoundAsUtf8) {
    // The directory is made from a converted path, while the id expected back is the plain UTF-8
    // bytes.
    make_perch(owlery() / path_from_utf8("h\xC3\xA9ron"), info_text(1));
    EXPECT_EQ(ids(enumerate_perches()), std::vector<std::string>{"h\xC3\xA9ron"});
}

}  // namespace
}  // namespace kiv
