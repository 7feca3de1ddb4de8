#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/path_text.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A process ended outright (a kill, no chance to clean up) takes the program it runs with it, and
// what that program started, also after an earlier program of that process has come and gone.
TEST(Subprocess, ProgramAndWhatItStartedEndWithTheProcessThatStartedIt) {
    testing::TempDir temp;
    const auto pids = temp.path() / "pids";
    std::optional<testing::ChildProcess> starter;
    starter.emplace(testing::helper_program("kiv_test_starter"),
                    std::vector<std::string>{path_to_utf8(testing::helper_program("kiv_test_responder")).value(),
                                             path_to_utf8(pids).value()});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!testing::read_file_text(pids).ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::uint32_t program = 0;
    std::uint32_t child = 0;
    std::istringstream(testing::read_file_text(pids)) >> program >> child;
    ASSERT_NE(program, 0u);
    ASSERT_NE(child, 0u);

    starter.reset();  // ended outright
    EXPECT_TRUE(testing::process_ends(program, 30s)) << "the program outlived the process that started it";
    EXPECT_TRUE(testing::process_ends(child, 30s)) << "what the program started outlived it";
}

}  // namespace
}  // namespace kiv
