#include "store/git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/current_dir.h"
#include "support/fake_git.h"
#include "support/files.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunGit : public ::testing::Test {
protected:
    testing::FakeGitOnPath git_;
};

TEST_F(RunGit, ReturnsStandardOutputDecodedAndTrimmed) {
    EXPECT_EQ(run_git({"print", "  hello\n\n"}, std::nullopt, GIT_TIMEOUT * 10), "hello");
    EXPECT_EQ(run_git({"print", ""}, std::nullopt, GIT_TIMEOUT * 10), "");
    EXPECT_EQ(run_git({"-C", "somewhere", "--version"}, std::nullopt, GIT_TIMEOUT * 10), "git version 0.0.0 (stand-in)");
}

TEST_F(RunGit, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    EXPECT_EQ(run_git({"bytes"}, std::nullopt, GIT_TIMEOUT * 10), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(RunGit, ArgumentsArriveExactlyAsGiven) {
    const std::string expected =
        "<C:\\Users\\First Last\\kiv\\psyches\\tracked\\seed>\n<say \"hi\">\n<trailing\\>\n<two\\\\>\n<>\n"
        "<tab\there>\n<\xC3\xA9t\xC3\xA9>\n<plain>";
    EXPECT_EQ(run_git({"args", "C:\\Users\\First Last\\kiv\\psyches\\tracked\\seed", "say \"hi\"", "trailing\\",
                       "two\\\\", "", "tab\there", "\xC3\xA9t\xC3\xA9", "plain"},
                      std::nullopt, GIT_TIMEOUT * 10),
              expected);
}

TEST_F(RunGit, InputIsFedToStandardInput) {
    EXPECT_EQ(run_git({"cat"}, std::string("line one\nline two\n"), GIT_TIMEOUT * 10), "line one\nline two");
    EXPECT_EQ(run_git({"cat"}, std::nullopt, GIT_TIMEOUT * 10), "");  // the null device: empty at once
}

TEST_F(RunGit, NonzeroExitCarriesStandardErrorUntrimmed) {
    const auto result = run_git({"fail", "\n\nfatal: not a git repository\n\n"}, std::nullopt, GIT_TIMEOUT * 10);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GitError::Kind::NonzeroExit);
    EXPECT_EQ(result.error().detail, "\n\nfatal: not a git repository\n\n");
    EXPECT_EQ(result.error().text(), "git: nonzero exit: fatal: not a git repository");
}

TEST_F(RunGit, SlowGitIsEndedWithEverythingItStarted) {
    testing::TempDir temp;
    const fs::path pid_file = temp.path() / "child.pid";
    // The stand-in must start its child and write the child's pid before the limit ends it: two
    // process starts, which may take seconds each under wine on a busy machine. A run ended before
    // the pid was written is repeated with a longer limit.
    std::string pid_text;
    for (const auto limit : {2s, 30s}) {
        fs::remove(pid_file);
        const auto started = std::chrono::steady_clock::now();
        const auto result = run_git({"spawn-sleep", "300", *path_to_utf8(pid_file)}, std::nullopt, limit);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, GitError::Kind::TimedOut);
        EXPECT_EQ(result.error().text(), "git: timed out");
        EXPECT_LT(took, limit + 60s) << "the run waited for the sleeping child instead of ending it";
        pid_text = testing::read_file_text(pid_file);
        if (pid_text.ends_with("\n")) break;
    }
    ASSERT_TRUE(pid_text.ends_with("\n") && pid_text.find_first_not_of("0123456789\r\n") == std::string::npos)
        << "the stand-in wrote no pid of its child: " << pid_text;
    EXPECT_TRUE(testing::process_ends(static_cast<std::uint32_t>(std::stoul(pid_text))))
        << "git's own child was left running";
}

// A child that has exited while something it started still holds its output (a credential daemon,
// say) is done: the run returns what the child wrote instead of waiting for the pipes to close.
TEST_F(RunGit, ChildLeftHoldingTheOutputDoesNotHoldUpTheRun) {
    testing::TempDir temp;
    const fs::path pid_file = temp.path() / "left.pid";
    const auto result = run_git({"leave-sleeping", "300", *path_to_utf8(pid_file)}, std::nullopt, 120s);
    const std::string pid_text = testing::read_file_text(pid_file);
    ASSERT_TRUE(pid_text.ends_with("\n")) << "the stand-in wrote no pid of its child: " << pid_text;
    const auto left = static_cast<std::uint32_t>(std::stoul(pid_text));
    terminate_process(left);  // on POSIX it left the process group; on Windows the run already ended it
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "left");
    EXPECT_TRUE(testing::process_ends(left));
}

TEST(RunGitWithoutGit, EmptyPathIsSpawnFailed) {
    testing::ScopedEnv path{{"PATH", ""}};
    const auto result = run_git({"--version"}, std::nullopt, GIT_TIMEOUT);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GitError::Kind::SpawnFailed);
    EXPECT_EQ(result.error().text(), "git: spawn failed (binary missing?)");
}

TEST(RunGitWithoutGit, GitInTheCurrentDirectoryNeverRuns) {
    testing::FakeGitOnPath stray;  // its folder becomes the current directory, and leaves PATH
    testing::ScopedCurrentDir cwd(stray.dir());
#ifdef _WIN32
    testing::ScopedEnv path{{"PATH", "C:\\nonexistent;;."}};
#else
    testing::ScopedEnv path{{"PATH", "/nonexistent::.:bin"}};  // empty entries mean "." to a shell
#endif
    const auto result = run_git({"--version"}, std::nullopt, GIT_TIMEOUT);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GitError::Kind::SpawnFailed);
}

TEST(GitErrorText, IoErrorShowsItsOwnText) {
    EXPECT_EQ((GitError{GitError::Kind::Io, "broken pipe"}).text(), "git: io error: broken pipe");
}

}  // namespace
}  // namespace kiv
