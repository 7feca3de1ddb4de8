#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "doctor/doctor_checks.h"
#include "platform/path_text.h"
#include "support/doctor_lines.h"
#include "support/fake_git.h"
#include "support/files.h"
#include "support/home_fixture.h"
#ifndef _WIN32
#include "support/real_git.h"
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::line_texts;
using Lines = std::vector<std::string>;
using testing::kGitLimit;

// Spelled as UTF-8 bytes, so the expected lines do not depend on the character set the compiler
// assumes for the source.
const std::string kArrow = " \xE2\x86\x92 ";

class TrackedCheck : public testing::HomeTest {
protected:
    fs::path seed() const { return home() / "psyches" / "tracked" / "seed"; }
    // A seed as far as the scan's existence test goes; git (the stand-in) tells the rest.
    void make_seed_head() {
        fs::create_directories(seed());
        testing::write_file(seed() / "HEAD", "ref: refs/heads/main\n");
    }
    testing::ScopedEnv computer_{{"COMPUTERNAME", "box"}};
};

TEST_F(TrackedCheck, GitMissingIsTheOneFailLine) {
    // An empty PATH leaves no git to find. The second argument, the fix flag, is on, and the
    // output must still be this single line.
    testing::ScopedEnv path{{"PATH", ""}};
    EXPECT_EQ(line_texts(check_tracked(testing::env_home(), true)),
              Lines{"fail tracked: git missing -- tracked-dir not versioned (commune/signoff still functional)"});
}

TEST_F(TrackedCheck, SeedWithoutHeadIsNotYetInitialized) {
    testing::FakeGitOnPath git;
    EXPECT_EQ(line_texts(check_tracked(testing::home_with_git_limit(), false)),
              Lines{"pass tracked: not yet initialized (will auto-init on first commune/signoff)"});
}

TEST_F(TrackedCheck, WorktreeLinesWithTheAgentsSummary) {
    testing::FakeGitOnPath git;
    make_seed_head();
    // Empty lines part the entries. A branch a-NAME gives an agent line and p-NAME a project line;
    // the bare entry gives neither. The count 5 comes out as "4 local", one less than git
    // reported.
    testing::ScopedEnv canned{{"FAKE_GIT_WORKTREES",
                               "worktree /seed\nbare\n\nworktree /t/scout\nbranch refs/heads/a-scout\n\n"
                               "worktree /t/web\nbranch refs/heads/p-web\n\nworktree /t/busy\nbranch refs/heads/a-busy\n"},
                              {"FAKE_GIT_COUNT", "5\n"},
                              {"FAKE_GIT_STATUS", ""}};
    // Only scout gets a record, so only scout has the two detail lines. The record names no
    // project, which shows as last_project=-.
    fs::create_directories(home() / "psyches" / "tracked" / "agents" / "scout");
    testing::write_file(home() / "psyches" / "tracked" / "agents" / "scout" / "info.json",
                        R"({"agent_id":"scout","last_started":"t0","last_machine_name":"m1"})");
    const std::string scout_record =
        path_display(home() / "psyches" / "tracked" / "agents" / "scout" / "info.json");
    EXPECT_EQ(line_texts(check_tracked(testing::home_with_git_limit(), false)),
              (Lines{"pass tracked: seed initialized at " + path_display(seed()),
                     "pass tracked:agent:scout: scout" + kArrow + "a-scout" + kArrow + "4 local",
                     "pass tracked:   last_started=t0, last_machine=m1, last_project=-",
                     "pass tracked:   path=" + scout_record,
                     "pass tracked:project:web: web" + kArrow + "p-web" + kArrow + "4 local",
                     "pass tracked:agent:busy: busy" + kArrow + "a-busy" + kArrow + "4 local"}));
}

TEST_F(TrackedCheck, DirtyProjectWarns) {
    testing::FakeGitOnPath git;
    make_seed_head();
    // Three status lines make "3 modified", whether they tell of a changed or an untracked file,
    // and whether or not a carriage return ends them.
    testing::ScopedEnv canned{{"FAKE_GIT_WORKTREES", "worktree /t/web\nbranch refs/heads/p-web\n"},
                              {"FAKE_GIT_STATUS", " M a\n?? b\r\n M c\n"}};
    EXPECT_EQ(line_texts(check_tracked(testing::home_with_git_limit(), false)),
              Lines{"warn tracked:project:web: web" + kArrow + "p-web" + kArrow + "dirty (3 modified)"});
}

TEST_F(TrackedCheck, OrphansWarnAndFixPrunesThem) {
    testing::FakeGitOnPath git;
    make_seed_head();
    // The reported names come from the prune preview: "Removing worktrees/old: gone" becomes
    // seed/worktrees/old. The entry lost appears in the preview alone and is reported too.
    testing::ScopedEnv canned{{"FAKE_GIT_WORKTREES", "worktree /t/old\nprunable gitdir file points nowhere\n"},
                              {"FAKE_GIT_PRUNE_PREVIEW", "Removing worktrees/old: gone\nRemoving worktrees/lost: gone\n"}};
    const Lines orphans{"warn tracked: orphan worktree at seed/worktrees/old (run --fix to prune)",
                        "warn tracked: orphan worktree at seed/worktrees/lost (run --fix to prune)"};
    EXPECT_EQ(line_texts(check_tracked(testing::home_with_git_limit(), false)), orphans);

    // The canned preview is the same on every run, so the outcome of the prune follows the same
    // two warnings.
    Lines pruned = orphans;
    pruned.push_back("pass tracked: pruned 2 orphan worktree(s)");
    EXPECT_EQ(line_texts(check_tracked(testing::home_with_git_limit(), true)), pruned);

    // The canned answers still hold, so only the prune's failure is new. It is a warning, and
    // git's own text ends the line.
    testing::ScopedEnv failing{{"FAKE_GIT_PRUNE_FAILS", "fatal: cannot prune"}};
    Lines failed = orphans;
    failed.push_back("warn tracked: prune failed: git: nonzero exit: fatal: cannot prune");
    EXPECT_EQ(line_texts(check_tracked(testing::home_with_git_limit(), true)), failed);
}

#ifndef _WIN32
TEST_F(TrackedCheck, RealSeedWithACleanAgentAndAnOrphanThatFixPrunes) {
    const fs::path work = home() / "work";
    testing::make_seed(seed(), work);
    testing::push_branch(seed(), work, "a-scout", 0);
    testing::push_branch(seed(), work, "a-old", 0);
    testing::add_worktree(seed(), home() / "trees" / "scout", "a-scout");
    testing::add_worktree(seed(), home() / "trees" / "old", "a-old");
    // Deleting just the working folder leaves the seed's record of it behind, which is what makes
    // the worktree prunable for git.
    fs::remove_all(home() / "trees" / "old");

    const Lines before = line_texts(check_tracked(testing::home_with_git_limit(), false));
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0], "pass tracked: seed initialized at " + path_display(seed()));
    EXPECT_EQ(before[1], "pass tracked:agent:scout: scout" + kArrow + "a-scout" + kArrow + "clean");
    EXPECT_EQ(before[2], "warn tracked: orphan worktree at seed/worktrees/old (run --fix to prune)");

    const Lines fixed = line_texts(check_tracked(testing::home_with_git_limit(), true));
    ASSERT_EQ(fixed.size(), 4u);
    EXPECT_EQ(fixed[3], "pass tracked: pruned 1 orphan worktree(s)");
    // A third run shows that the prune took effect: the orphan line is gone and the other two are
    // unchanged.
    EXPECT_EQ(line_texts(check_tracked(testing::home_with_git_limit(), false)), (Lines{before[0], before[1]}));
}
#endif

}  // namespace
}  // namespace kiv
