// Opening the page's address: xdg-open is started as a program with the address as its one argument,
// never through a shell, so that nothing in an address can become a command.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/open_url.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OpenUrl, HandsTheAddressToXdgOpenAsItsOneArgument) {
    testing::TempDir dir;
    const fs::path seen = dir.path() / "seen";
    const fs::path marker = dir.path() / "ran";
    // Stands for the desktop's opener: writes how many arguments it was given and each on a line.
    testing::write_file(dir.path() / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() + "'\n: > '" + marker.string() + "'\n");
    ASSERT_EQ(::chmod((dir.path() / "xdg-open").c_str(), 0700), 0);
    testing::ScopedEnv env{{"PATH", dir.path().string()}};

    const std::string url = "http://127.0.0.1:8765/?token=ab&x=$(touch " + (dir.path() / "pwned").string() + ");`id` *";
    ASSERT_TRUE(open_url(url));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(marker));
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1\n" + url + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(OpenUrl, SaysWhenThereIsNoOpener) {
    testing::TempDir dir;
    testing::ScopedEnv env{{"PATH", dir.path().string()}};
    const auto opened = open_url("http://127.0.0.1:1/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().rfind("cannot start xdg-open: ", 0), 0u) << opened.error();
}

}  // namespace
}  // namespace kiv
