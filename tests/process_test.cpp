#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/text.h"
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

// Its id still names a process object (a POSIX zombie, a Windows handle held), but it runs no more.
TEST(ProcessAlive, EndedButNotReapedIsNotAlive) {
    ChildProcess child(sleeper_program(), {"0"});
    ASSERT_TRUE(testing::process_ends(child.pid()));
    EXPECT_FALSE(process_alive(child.pid()));
    child.wait();
}

TEST(ProcessStart, TimeAndMarkNameTheProcess) {
    using namespace std::chrono_literals;
    const auto before = std::chrono::system_clock::now();
    ChildProcess child(sleeper_program(), {"60"});
    const auto started = process_start_time(child.pid());
    ASSERT_TRUE(started);
    // Linux gives the start to within a second.
    EXPECT_GE(*started, before - 2s);
    EXPECT_LE(*started, std::chrono::system_clock::now() + 2s);
    const auto mark = process_start_mark(child.pid());
    ASSERT_TRUE(mark);
    EXPECT_EQ(process_start_mark(child.pid()), mark);
    EXPECT_NE(process_start_mark(current_process_id()), mark);
    terminate_process(child.pid());
    child.wait();
    EXPECT_FALSE(process_start_time(child.pid()));
    EXPECT_FALSE(process_start_mark(0));
}

// A process goes by its program's file name (and, on Linux, its command line's words); an ended one
// or an id of no single process by none.
TEST(ProcessNames, NameTheProgramAProcessRuns) {
    ChildProcess child(sleeper_program(), {"60"});
    const auto names = process_names(child.pid());
    EXPECT_NE(std::ranges::find(names, "kiv_test_sleeper"), names.end()) << ::testing::PrintToString(names);
    terminate_process(child.pid());
    child.wait();
    EXPECT_TRUE(process_names(child.pid()).empty());
    EXPECT_TRUE(process_names(0).empty());
}

TEST(ProgramName, IsTheLowerCaseFileNameWithoutExe) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\kiv\\OWL.EXE", "owl"}, {"/usr/bin/owl", "owl"}, {"owl", "owl"}, {"claude-code", "claude-code"},
        {"owl.exe.bak", "owl.exe.bak"}, {"dir/", ""}, {"", ""}};
    for (const auto& [path, name] : cases) EXPECT_EQ(program_name(path), name) << path;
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

// The check comes once the process is held, and decides: a process it does not name is left
// running; one that ended while held takes the end itself (nothing else can), and the check of a
// process that cannot be held is never asked.
TEST(TerminateProcess, EndsOnlyWhatTheCheckNamesAskingItWhileTheProcessIsHeld) {
    ChildProcess spared(sleeper_program(), {"60"});
    int asked = 0;
    EXPECT_FALSE(terminate_process_if(spared.pid(), [&] { return ++asked, false; }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(process_alive(spared.pid()));

    EXPECT_TRUE(terminate_process_if(spared.pid(), [] { return true; }));
    spared.wait();
    EXPECT_FALSE(process_alive(spared.pid()));

    // Ended and reaped while held: its id may go to another process now, which the end never reaches.
    ChildProcess ending(sleeper_program(), {"60"});
    EXPECT_TRUE(terminate_process_if(ending.pid(), [&] {
        terminate_process(ending.pid());
        ending.wait();
        return true;
    }));

    asked = 0;
    EXPECT_FALSE(terminate_process_if(ending.pid(), [&] { return ++asked, true; }));
    EXPECT_EQ(asked, 0) << "no process to hold: nothing to ask about";
}

}  // namespace
}  // namespace kiv
