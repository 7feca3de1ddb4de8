/*
 * Checks how the worktrees of a seed repository are found and judged. The parsers for git's
 * worktree listing, its prune preview and a plain count are fed literal text first; scan_seed is
 * then run over a seed folder in the test's home, with no git, a fake git and real repositories in
 * turn. A scan reports live worktrees with their kind and state, and separately the orphans, which
 * are the administration entries a prune would remove. The tests with real repositories are not
 * built on Windows.
 */
#include "store/seed_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/fake_git.h"
#include "support/home_fixture.h"
#ifndef _WIN32
#include "support/real_git.h"
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(WorktreeListing, ParsesBlocksWithEitherLineEnd) {
    // Five blocks give four entries: the one with only a branch line names no worktree and is
    // dropped. The last block ends with the text instead of a blank line and must still count.
    const std::string listing =
        "worktree /seed\nbare\n\n"
        "worktree /wt/scout\nHEAD 0123\nbranch refs/heads/a-scout\n\n"
        "worktree /wt/old\nHEAD 4567\ndetached\nprunable gitdir file points to non-existent location\n\n"
        "branch refs/heads/p-lost\n\n"
        "worktree /wt/first  \nworktree /wt/second\nprunable\n";
    // The second text is the same listing with CRLF line ends; a carriage return left in place
    // would show up as a path such as "/seed\r".
    for (const std::string& text : {listing, [&] {
             std::string crlf;
             for (const char c : listing) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }()}) {
        const auto entries = parse_worktree_listing(text);
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].path, "/seed");
        EXPECT_TRUE(entries[0].bare);
        EXPECT_EQ(entries[1].path, "/wt/scout");
        EXPECT_EQ(entries[1].branch, "refs/heads/a-scout");
        EXPECT_FALSE(entries[1].prunable);
        EXPECT_EQ(entries[2].path, "/wt/old");
        EXPECT_TRUE(entries[2].prunable);
        // A detached worktree has no branch at all, which is kept apart from a branch with some
        // name.
        EXPECT_FALSE(entries[2].branch);
        EXPECT_EQ(entries[3].path, "/wt/second");  // a later line of the same kind wins
        EXPECT_TRUE(entries[3].prunable);
    }
    EXPECT_TRUE(parse_worktree_listing("").empty());
}

// One preview text and the names expected from it, in the order of their lines.
struct PreviewCase {
    const char* name;
    std::string text;
    std::vector<std::string> names;
};

class PrunePreview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PrunePreview, NamesTheWorktreesToBeRemoved) {
    EXPECT_EQ(parse_prune_preview(GetParam().text), GetParam().names);
}

// A name starts after the first "worktrees/" and runs to a colon, white space or the line's end,
// so further slashes belong to it: "e/worktrees/f: x" gives "e/worktrees/f". The match is
// case-sensitive, and a line without a name adds nothing. The string literals are split after a
// hex escape because the d or e that follows would be read as another of its digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrunePreview,
    ::testing::Values(
        PreviewCase{"Typical", "Removing worktrees/old: gitdir file points to non-existent location\n", {"old"}},
        PreviewCase{"CrLfAndIndent", "  Removing worktrees/a: x\r\nRemoving worktrees/b\r\n", {"a", "b"}},
        PreviewCase{"EndsAtWhiteSpace", "Removing worktrees/c d: x\n", {"c"}},
        PreviewCase{"EndsAtUnicodeWhiteSpace", "Removing worktrees/c\xC2\xA0" "d \xE3\x80\x80" "e\n", {"c"}},
        PreviewCase{"FirstMarkerCounts", "Removing worktrees/e/worktrees/f: x\n", {"e/worktrees/f"}},
        PreviewCase{"OtherLines", "Pruning\nremoving worktrees/g: x\nRemoving nothing\n", {}},
        PreviewCase{"EmptyName", "Removing worktrees/: x\n", {}},
        PreviewCase{"DuplicatesKept", "Removing worktrees/h: x\nRemoving worktrees/h: y\n", {"h", "h"}}),
    testing::CaseName());

TEST(ParseCount, DecimalWithAnOptionalPlus) {
    EXPECT_EQ(parse_count("5"), 5u);
    EXPECT_EQ(parse_count("+12"), 12u);
    EXPECT_EQ(parse_count("0"), 0u);
    // After at most one plus, the whole text has to be digits. The last value is longer than the
    // 20 digits of the largest 64-bit number and must be refused, not wrapped round.
    for (const char* bad : {"", "+", "-1", "1.0", "++1", " 1", "abc", "99999999999999999999999"}) {
        EXPECT_FALSE(parse_count(bad)) << bad;
    }
}

class SeedScan : public testing::HomeTest {};

TEST_F(SeedScan, MissingGitIsReportedAlone) {
    testing::ScopedEnv path{{"PATH", ""}};
    // The scan has to look for git before anything else: going on would leave a psyches folder in
    // the home, which the last check looks for.
    const SeedReport report = scan_seed();
    EXPECT_TRUE(report.git_missing);
    EXPECT_FALSE(report.initialized);
    EXPECT_TRUE(report.worktrees.empty());
    EXPECT_FALSE(fs::exists(home() / "psyches")) << "psyche_dir must not be called";
}

TEST_F(SeedScan, SeedWithoutHeadIsNotInitialized) {
    testing::FakeGitOnPath git;
    // The folder alone does not make a seed; its HEAD file is what the scan goes by.
    fs::create_directories(home() / "psyches" / "tracked" / "seed");
    const SeedReport report = scan_seed();
    EXPECT_FALSE(report.git_missing);
    EXPECT_FALSE(report.initialized);
}

#ifndef _WIN32
TEST_F(SeedScan, ReportsEveryWorktreeOfARealSeed) {
    const fs::path seed = home() / "psyches" / "tracked" / "seed";
    const fs::path work = home() / "work";
    const fs::path trees = home() / "trees";
    testing::make_seed(seed, work);
    testing::push_branch(seed, work, "a-scout", 0);
    testing::push_branch(seed, work, "p-web", 0);
    // The last argument is the number of commits beyond the branch's first. The branches given 0
    // therefore have nothing to count, and this one has 4.
    testing::push_branch(seed, work, "a-busy", 4);
    testing::push_branch(seed, work, "a-old", 0);
    // This branch has the project prefix but no name after it; like "main", which has no prefix,
    // its worktree is to be left out of the report.
    testing::push_branch(seed, work, "p-", 0);
    testing::add_worktree(seed, trees / "scout", "a-scout");
    testing::add_worktree(seed, trees / "web", "p-web");
    testing::add_worktree(seed, trees / "busy", "a-busy");
    testing::add_worktree(seed, trees / "old", "a-old");
    testing::add_worktree(seed, trees / "main", "main");
    testing::add_worktree(seed, trees / "nameless", "p-");
    for (const char* file : {"one", "two", "three"}) testing::write_file(trees / "web" / file, "x");
    // Deleting the folder behind git's back leaves its administration entry in the seed, and that
    // makes it an orphan.
    fs::remove_all(trees / "old");

    const SeedReport report = scan_seed(testing::kGitLimit);
    EXPECT_TRUE(report.initialized);
    EXPECT_FALSE(report.git_missing);
    // The seed and six worktrees make seven; "old" is gone, and "main" and "nameless" have no
    // agent or project name, which leaves four.
    ASSERT_EQ(report.worktrees.size(), 4u);
    EXPECT_EQ(report.worktrees[0].kind, WorktreeKind::Bare);  // the repository itself comes first
    // git lists the linked worktrees in the order of its administration folder.
    auto find = [&](const std::string& name) {
        for (const WorktreeStatus& worktree : report.worktrees) {
            if (worktree.name == name && worktree.kind != WorktreeKind::Bare) return worktree;
        }
        // A fatal assertion cannot be used in a lambda that returns a value. The failure is
        // recorded here, and the placeholder's Bare kind then fails the caller's kind check too.
        ADD_FAILURE() << "no worktree " << name;
        return WorktreeStatus{{WorktreeState::Kind::Clean, 0}, "", "", WorktreeKind::Bare};
    };
    const WorktreeStatus busy = find("busy");
    EXPECT_EQ(busy.kind, WorktreeKind::Agent);
    EXPECT_EQ(busy.branch, "a-busy");
    EXPECT_EQ(busy.state.kind, WorktreeState::Kind::Local);
    EXPECT_EQ(busy.state.count, 4u);  // five commits, the first not counted

    const WorktreeStatus scout = find("scout");
    EXPECT_EQ(scout.kind, WorktreeKind::Agent);
    EXPECT_EQ(scout.state.kind, WorktreeState::Kind::Clean);

    const WorktreeStatus web = find("web");
    EXPECT_EQ(web.kind, WorktreeKind::Project);
    EXPECT_EQ(web.branch, "p-web");
    EXPECT_EQ(web.state.kind, WorktreeState::Kind::Dirty);
    // One for each of the three files written above, none of which was committed.
    EXPECT_EQ(web.state.count, 3u);

    EXPECT_EQ(report.orphans, std::vector<std::string>{"old"});
}

// git names the administration entry of a second worktree with the same folder name "scout1"; the
// orphan is that entry, never the live worktree's "scout".
TEST_F(SeedScan, OrphanOfTwoNamesakesIsTheOneGitWouldPrune) {
    const fs::path seed = home() / "psyches" / "tracked" / "seed";
    const fs::path work = home() / "work";
    testing::make_seed(seed, work);
    testing::push_branch(seed, work, "a-scout", 0);
    testing::push_branch(seed, work, "a-other", 0);
    // The order matters: the first worktree takes the entry name "scout", so the second, which is
    // deleted below, gets "scout1".
    testing::add_worktree(seed, home() / "live" / "scout", "a-scout");
    testing::add_worktree(seed, home() / "gone" / "scout", "a-other");
    // The test rests on git's own naming, so it stops here if that differs.
    ASSERT_TRUE(fs::is_directory(seed / "worktrees" / "scout1"));
    fs::remove_all(home() / "gone");
    EXPECT_EQ(scan_seed(testing::kGitLimit).orphans, std::vector<std::string>{"scout1"});
}

// An administration entry that the listing cannot show (its gitdir file is gone) is still one that
// the prune removes; git tells so on standard error.
TEST_F(SeedScan, AdministrationEntryMissingFromTheListingIsAnOrphan) {
    const fs::path seed = home() / "psyches" / "tracked" / "seed";
    const fs::path work = home() / "work";
    testing::make_seed(seed, work);
    testing::push_branch(seed, work, "a-scout", 0);
    testing::add_worktree(seed, home() / "trees" / "scout", "a-scout");
    fs::create_directories(seed / "worktrees" / "lost");
    const SeedReport report = scan_seed(testing::kGitLimit);
    EXPECT_EQ(report.orphans, std::vector<std::string>{"lost"});
    // The bare seed and the live worktree: "lost" appears among the orphans only.
    ASSERT_EQ(report.worktrees.size(), 2u);
    EXPECT_EQ(report.worktrees[1].name, "scout");
}
#endif

}  // namespace
}  // namespace kiv
