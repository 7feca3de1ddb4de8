#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "support/child_process.h"
#include "support/spawned_pids.h"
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
    const auto [program, child] = testing::spawned_pids(pids);
    ASSERT_NE(program, 0u);
    ASSERT_NE(child, 0u);

    starter.reset();  // ended outright
    EXPECT_TRUE(testing::process_ends(program, 30s)) << "the program outlived the process that started it";
    EXPECT_TRUE(testing::process_ends(child, 30s)) << "what the program started outlived it";
}

}  // namespace
}  // namespace kiv
