#include "store/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemoveDirectoryTree : public ::testing::Test {
protected:
    testing::TempDir temp_;
    fs::path at(const std::string& name) const { return temp_.path() / name; }
};

TEST_F(RemoveDirectoryTree, RemovesEverythingBelowAndTheDirectory) {
    fs::create_directories(at("perch") / "nested" / "a-w1" / "inbox");
    testing::write_file(at("perch") / "info.json", "{}");
    testing::write_file(at("perch") / "nested" / "a-w1" / "inbox" / "m.msg", "m");
    EXPECT_FALSE(remove_directory_tree(at("perch")));
    EXPECT_FALSE(fs::exists(at("perch")));
    EXPECT_TRUE(remove_directory_tree(at("perch")));  // gone: not a directory
    testing::write_file(at("file"), "x");
    EXPECT_TRUE(remove_directory_tree(at("file")));
    EXPECT_TRUE(fs::exists(at("file")));
}

#ifndef _WIN32  // links need a privilege on Windows
TEST_F(RemoveDirectoryTree, LinksAreRemovedNeverFollowed) {
    fs::create_directories(at("elsewhere"));
    testing::write_file(at("elsewhere") / "keep", "precious");
    fs::create_directories(at("perch"));
    fs::create_directory_symlink(at("elsewhere"), at("perch") / "link");
    fs::create_directory_symlink(at("elsewhere"), at("linked-perch"));
    EXPECT_FALSE(remove_directory_tree(at("perch")));
    EXPECT_FALSE(fs::exists(at("perch")));
    EXPECT_FALSE(remove_directory_tree(at("linked-perch")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("linked-perch"))));
    EXPECT_EQ(testing::read_file_text(at("elsewhere") / "keep"), "precious");
}
#endif

// On Windows "other " lists as the folder "other", whose entries cannot then be found again under
// the spelling they were listed with. The removal must end (with or without an error), not retry.
TEST_F(RemoveDirectoryTree, NameThatWindowsStripsEndsTheRemoval) {
    fs::create_directories(at("other") / "inside");
    testing::write_file(at("other") / "info.json", "{}");
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const fs::path target = at("other ");
    // Detached, so that a removal that never ends fails this test instead of hanging the run.
    std::thread([done, target] {
        (void)remove_directory_tree(target);
        done->set_value();
    }).detach();
    EXPECT_EQ(finished.wait_for(30s), std::future_status::ready) << "the removal did not end";
}

}  // namespace
}  // namespace kiv
