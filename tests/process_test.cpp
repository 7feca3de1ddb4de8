#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/child_process.h"

namespace kiv {
namespace {

using testing::ChildProcess;
using testing::sleeper_program;

TEST(ProcessAlive, OwnProcessIsAlive) {
    EXPECT_TRUE(process_alive(current_process_id()));
}

TEST(ProcessAlive, RunningChildIsAliveAndWaitedForChildIsNot) {
    ChildProcess child(sleeper_program(), {"60"});
    EXPECT_TRUE(process_alive(child.pid()));
    terminate_process(child.pid());
    child.wait();
    EXPECT_FALSE(process_alive(child.pid()));
}

TEST(ProcessAlive, IdsThatNameNoSingleProcessAreNeverAlive) {
    for (const std::uint32_t pid : {0u, 0x8000'0000u, 0xFFFF'FFFFu}) {
        EXPECT_FALSE(process_alive(pid)) << pid;
    }
}

TEST(TerminateProcess, EndsARunningChild) {
    ChildProcess child(sleeper_program(), {"60"});
    terminate_process(child.pid());
#ifdef _WIN32
    EXPECT_EQ(child.wait(), 1);  // the exit code TerminateProcess gives
#else
    EXPECT_EQ(child.wait(), 128 + 9);  // SIGKILL
#endif
}

TEST(TerminateProcess, SignalsNothingForDangerousIdsOrItself) {
    // On POSIX, 0 and ids above INT32_MAX would reach the process group or every process (kill(-1)),
    // this test process among them; surviving the calls is the check.
    ChildProcess bystander(sleeper_program(), {"60"});
    for (const std::uint32_t pid : {0u, 0x8000'0000u, 0xFFFF'FFFFu, current_process_id()}) {
        terminate_process(pid);
    }
    EXPECT_TRUE(process_alive(current_process_id()));
    EXPECT_TRUE(process_alive(bystander.pid()));
}

TEST(TerminateProcess, IdOfNoProcessIsIgnored) {
    std::uint32_t gone = 0;
    {
        ChildProcess child(sleeper_program(), {"0"});
        child.wait();
        gone = child.pid();
    }
    terminate_process(gone);
    EXPECT_FALSE(process_alive(gone));
}

}  // namespace
}  // namespace kiv
