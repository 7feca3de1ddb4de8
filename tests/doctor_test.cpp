/*
 * Tests the doctor as a whole, comparing every line of a report in order together with its pass,
 * warn and fail counts, and then the checks of the home's layout, the environment variables and
 * the wrapper pid files one by one. The whole runs matter because the checks share one home: an
 * earlier check may create directories or remove perches that a later one sees. Fake git output,
 * known pids and SQL inserts give each check something definite to find. Repairs are confirmed
 * both in the report and on disk.
 */
#include "kiv/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "doctor/doctor_checks.h"
#include "platform/path_text.h"
#include "store/spool.h"
#include "support/doctor_lines.h"
#include "support/fake_git.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/removal_block.h"
#include "support/sqlite_probe.h"
#include "support/tcp_server.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::line_text;
using testing::line_texts;

// Sets both agent variables, so that the env vars line passes in every whole report. The test of
// that check replaces them row by row.
class Doctor : public testing::HomeTest {
protected:
    testing::ScopedEnv agent_env_{{"OWL", "me"}, {"LIVE", "1"}};
};

TEST_F(Doctor, FreshHomeGivesTheTenLinesAndTheSecondRunOnlyANewLayoutDetail) {
    testing::FakeGitOnPath git;  // git answers, and the seed does not exist yet
    // The run has to start without even the home directory, so that all five layout entries are
    // missing.
    fs::remove_all(home());
    // The nine lines that stay the same over all runs of this test; the layout line goes in front
    // of them.
    const std::vector<std::string> after_first = {
        "pass env vars: $OWL and $LIVE both set",
        "pass stale perches: 0 active, 0 stale",
        "pass registry: no registry database (normal if never used TCP)",
        "pass pid files: 0 wrapper pid files, all alive",
        "pass spool capacity: all spools within limits",
        "pass tracked: not yet initialized (will auto-init on first commune/signoff)",
        "pass duplicate perches: no flat+nested duplicates detected",
        "pass orphan psyches: all psyche perches have a present parent Self",
        "pass orphan workers: no orphan worker perches detected",
    };
    auto expected = after_first;
    expected.insert(expected.begin(), "fail kiv layout: missing: owlery, psyches/tracked, pulses, status, logs_latest");

    // Layout is examined before the other checks run, so the first report still names all five
    // entries, though the run itself goes on to create some of them.
    const DoctorOutcome first = doctor_result(false);
    EXPECT_EQ(line_texts(first), expected);
    EXPECT_EQ(first.pass_count, 9u);
    EXPECT_EQ(first.warn_count, 0u);
    EXPECT_EQ(first.fail_count, 1u);

    // The first run has left owlery, psyches/tracked and status behind. The two entries that no
    // check creates, pulses and logs_latest, stay missing.
    expected[0] = "fail kiv layout: missing: pulses, logs_latest";
    EXPECT_EQ(line_texts(doctor_result(false)), expected);
    EXPECT_EQ(line_texts(doctor_result(true)), expected);  // nothing to repair

    fs::remove_all(home());
    // The repair flag makes no difference on a fresh home: the layout is still reported as it was
    // found, and the missing entries are not treated as something to repair.
    expected[0] = "fail kiv layout: missing: owlery, psyches/tracked, pulses, status, logs_latest";
    EXPECT_EQ(line_texts(doctor_result(true)), expected);
}

// Something for every check to find, the five repairs among it, and at most one line per check
// whose lines follow the directory listing: the whole report in its fixed order, without fix and
// with it, and what the repairs changed on disk.
TEST_F(Doctor, BusyHomeGivesTheWholeReportAndFixReachesEveryRepair) {
    testing::FakeGitOnPath git;
    const std::string dead = std::to_string(testing::ended_pid());
    // The layout passes with these three and the two that come about below: the perches create
    // owlery, and the seed creates psyches/tracked.
    for (const char* dir : {"pulses", "logs_latest", "status"}) fs::create_directories(home() / dir);
    // No info but a ready file: stale, with no type that the offline check would report.
    testing::make_perch(owlery() / "stale", "", true);
    register_agent("gone", testing::refusing_address(), testing::ended_pid());
    testing::write_file(home() / "status" / ".psyche-wrapper-1.pid", dead);
    // The type capsule keeps this perch out of the offline check, and without a ready file it is
    // not stale either. The one line it adds is the spool's.
    testing::make_perch(owlery() / "full", testing::info_text(dead, "capsule"));
    ASSERT_TRUE(open_spool(owlery() / "full"));
    {
        testing::SqliteProbe spool(owlery() / "full" / "spool.db");
        spool.exec("BEGIN");
        // One message past the limit of 100, with so little text that the size shows as 0KB.
        for (int i = 0; i < 101; ++i) {
            spool.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'b', 1)");
        }
        spool.exec("COMMIT");
    }
    const fs::path seed = home() / "psyches" / "tracked" / "seed";
    fs::create_directories(seed);
    testing::write_file(seed / "HEAD", "ref: refs/heads/main\n");
    // What the fake git answers: a worktree list with a bare seed and one prunable entry, and a
    // prune preview that names the same entry, old.
    testing::ScopedEnv canned{
        {"FAKE_GIT_WORKTREES", "worktree /seed\nbare\n\nworktree /t/old\nprunable gitdir file points nowhere\n"},
        {"FAKE_GIT_PRUNE_PREVIEW", "Removing worktrees/old: gitdir file points to non-existent location\n"}};
    // Gives two lines, one for being offline and one for being an orphan, since boss has no
    // info.json.
    testing::make_perch(owlery() / "boss" / "nested" / "boss-psyche", testing::info_text(dead, "psyche"));
    // Both copies of dup are dead, so the flat one may be removed. Their type keeps them out of
    // the offline lines.
    testing::make_perch(owlery() / "dup", testing::info_text(dead, "capsule"));
    testing::make_perch(owlery() / "boss" / "nested" / "dup", testing::info_text(dead, "capsule"));
    // The single orphan worker. Its type, working, gives no offline line.
    testing::make_perch(owlery() / "boss" / "nested" / "boss-w2", testing::info_text(dead, "working"));

    const std::string duplicate = "warn perch:dup: stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    // Twelve lines, three passes and nine warnings. The edits for the repair run below address
    // them by index, so a line added or moved here shifts those numbers.
    std::vector<std::string> expected = {
        "pass kiv layout: all subdirectories present at " + path_display(home()),
        "pass env vars: $OWL and $LIVE both set",
        "warn perch:stale: stale (pid + parent_pid dead)",
        "warn registry: 0 alive, 1 stale",
        "warn pid:.psyche-wrapper-1.pid: dead pid " + dead,
        "warn spool:full: 101 messages, 0KB -- consider draining",
        "pass tracked: seed initialized at " + path_display(seed),
        "warn tracked: orphan worktree at seed/worktrees/old (run --fix to prune)",
        "warn perch:boss-psyche: OFFLINE psyche perch (persists per D-05)",
        duplicate + " (pid dead \xE2\x80\x94 pass --fix to auto-clean)",
        "warn perch:boss-psyche: orphan psyche boss-psyche under missing parent boss",
        "warn orphan workers: 1 orphan worker perches detected (cleaned at next $LIVE start or signoff)",
    };
    const DoctorOutcome report = doctor_result(testing::home_with_git_limit(), false);
    EXPECT_EQ(line_texts(report), expected);
    EXPECT_EQ(report.pass_count, 3u);
    EXPECT_EQ(report.warn_count, 9u);
    EXPECT_EQ(report.fail_count, 0u);

    expected[2] = "warn perch:stale: stale -- removed ready file";
    expected[3] += " -- cleaned 1";
    expected[4] += " -- removed";
    // The prune line follows the orphan worktree warning, which stays as it was. Everything from
    // index 8 on moves down by one, so the duplicate line, at 9 before, is at 10 in the next
    // statement.
    expected.insert(expected.begin() + 8, "pass tracked: pruned 1 orphan worktree(s)");
    expected[10] = duplicate + " (auto-cleaned)";
    const DoctorOutcome fixed = doctor_result(testing::home_with_git_limit(), true);
    EXPECT_EQ(line_texts(fixed), expected);
    // The prune line is the fourth pass. The warnings stay at nine because a finding that was
    // repaired is still reported as a warning in that run.
    EXPECT_EQ(fixed.pass_count, 4u);
    EXPECT_EQ(fixed.warn_count, 9u);
    EXPECT_EQ(fixed.fail_count, 0u);
    EXPECT_FALSE(fs::exists(owlery() / "stale" / "ready"));
    EXPECT_TRUE(registry_ids().empty());
    EXPECT_FALSE(fs::exists(home() / "status" / ".psyche-wrapper-1.pid"));
    EXPECT_FALSE(fs::exists(owlery() / "dup"));
    // Only the flat copy may go; the nested perch of the same id has to survive.
    EXPECT_TRUE(fs::exists(owlery() / "boss" / "nested" / "dup"));
}

// One scan of the owlery serves the perch checks of a run; the duplicate repair removes perches, so
// the checks after it must see the owlery as the repair left it.
TEST_F(Doctor, ChecksAfterTheDuplicateRepairSeeThePerchesItRemoved) {
    // With an empty PATH no git is found. What the tracked check then says is not part of this
    // test, which is why lines are picked from the end of the report.
    testing::ScopedEnv no_git{{"PATH", ""}};
    const std::string dead = std::to_string(testing::ended_pid());
    testing::make_perch(owlery() / "scout", testing::info_text(dead));
    testing::make_perch(owlery() / "scout-w1", testing::info_text(dead));
    testing::make_perch(owlery() / "scout" / "nested" / "scout-w1", testing::info_text(dead));
    const std::string duplicate = "warn perch:scout-w1: stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    const std::string orphans = " orphan worker perches detected (cleaned at next $LIVE start or signoff)";

    const std::vector<std::string> report = line_texts(doctor_result(false));
    // Stops the test before size() - 3 could wrap around on a report that is too short.
    ASSERT_GE(report.size(), 3u);
    // The last three lines are the duplicate, the orphan psyches and the orphan workers, in that
    // order.
    EXPECT_EQ(report[report.size() - 3], duplicate + " (pid dead \xE2\x80\x94 pass --fix to auto-clean)");
    // The flat and the nested scout-w1 each count as an orphan worker, which makes 2.
    EXPECT_EQ(report.back(), "warn orphan workers: 2" + orphans);

    const std::vector<std::string> fixed = line_texts(doctor_result(true));
    ASSERT_GE(fixed.size(), 3u);
    EXPECT_EQ(fixed[fixed.size() - 3], duplicate + " (auto-cleaned)");
    // The repair has removed the flat copy earlier in the same run. A count taken from the scan
    // made before it would still be 2.
    EXPECT_EQ(fixed.back(), "warn orphan workers: 1" + orphans);
    EXPECT_FALSE(fs::exists(owlery() / "scout-w1"));
}

// The spool check runs before the orphan-worker check; if weighing spools created the perches that
// worker ids name, the later check would count those phantoms as orphans.
TEST_F(Doctor, ChecksCreateNoPerchThatALaterCheckCounts) {
    testing::ScopedEnv no_git{{"PATH", ""}};
    testing::make_perch(owlery() / "scout-w1", testing::info_text(testing::ended_pid()));
    testing::make_perch(owlery() / "scout-w2", testing::info_text(testing::running_pid()), true);
    // The expected 2 are the flat scout-w1 and this one; scout-w2 runs and does not count. A perch
    // created on the way for scout-w1 or scout-w2 would lie beside this one.
    testing::make_perch(owlery() / "scout" / "nested" / "scout-w3", testing::info_text(testing::ended_pid()));
    const std::vector<std::string> lines = line_texts(doctor_result(false));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "warn orphan workers: 2 orphan worker perches detected (cleaned at next $LIVE start or signoff)");
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "nested" / "scout-w1"));
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "nested" / "scout-w2"));
}

// Only existence is checked, not the kind of entry, so a plain file named pulses satisfies the
// layout.
TEST_F(Doctor, LayoutPassesWithEveryEntryAndNamesTheHome) {
    for (const char* dir : {"owlery", "psyches/tracked", "status", "logs_latest"}) fs::create_directories(home() / dir);
    testing::write_file(home() / "pulses", "a file counts as present");
    EXPECT_EQ(line_text(check_layout(testing::env_home())), "pass kiv layout: all subdirectories present at " + path_display(home()));
}

// The directory psyches alone is not enough, as the entry is psyches/tracked. Missing entries come
// in the check's own order, the one that the fresh home test shows in full.
TEST_F(Doctor, LayoutListsWhatIsMissingInItsOrder) {
    for (const char* dir : {"owlery", "psyches", "pulses", "logs_latest"}) fs::create_directories(home() / dir);
    EXPECT_EQ(line_text(check_layout(testing::env_home())), "fail kiv layout: missing: psyches/tracked, status");
}

// A variable counts as set even when it is empty; only one that is absent is named as missing.
// When both are absent, $OWL comes first.
TEST_F(Doctor, EnvVarsNameTheMissingOnes) {
    struct Row {
        std::optional<std::string> owl;
        std::optional<std::string> live;
        std::string line;
    };
    const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
    const Row rows[] = {
        {"", "1", "pass env vars: $OWL and $LIVE both set"},
        {std::nullopt, std::nullopt, "warn env vars: missing: $OWL, $LIVE" + hint},
        {"x", std::nullopt, "warn env vars: missing: $LIVE" + hint},
        {std::nullopt, "", "warn env vars: missing: $OWL" + hint},
    };
    for (const Row& row : rows) {
        // Replaces the fixture's values for one row; nullopt stands for a variable that is not
        // set.
        testing::ScopedEnv env{{"OWL", row.owl}, {"LIVE", row.live}};
        EXPECT_EQ(line_text(check_env_vars(testing::env_home())), row.line);
    }
}

class WrapperPidFiles : public Doctor {
protected:
    fs::path status() const { return home() / "status"; }
    // Creates the status directory on first use, so a test that writes no pid file starts without
    // one.
    void write_pid_file(const std::string& name, const std::string& content) {
        fs::create_directories(status());
        testing::write_file(status() / name, content);
    }
};

TEST_F(WrapperPidFiles, EmptyStatusDirectoryIsAllAlive) {
    EXPECT_EQ(line_texts(check_wrapper_pid_files(testing::env_home(), false)),
              std::vector<std::string>{"pass pid files: 0 wrapper pid files, all alive"});
    // Nothing in this test made the directory, so the check itself did. That is why status is no
    // longer missing in the second run on a fresh home.
    EXPECT_TRUE(fs::is_directory(status()));
}

TEST_F(WrapperPidFiles, DeadPidWarnsAndFixRemovesTheFile) {
    const std::string dead = std::to_string(testing::ended_pid());
    // The line break at the end of the file is accepted and does not show up in the report.
    write_pid_file(".psyche-wrapper-7.pid", dead + "\n");
    EXPECT_EQ(line_texts(check_wrapper_pid_files(testing::env_home(), false)),
              std::vector<std::string>{"warn pid:.psyche-wrapper-7.pid: dead pid " + dead});
    // Without the repair flag the file has to stay.
    EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-7.pid"));
    EXPECT_EQ(line_texts(check_wrapper_pid_files(testing::env_home(), true)),
              std::vector<std::string>{"warn pid:.psyche-wrapper-7.pid: dead pid " + dead + " -- removed"});
    EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-7.pid"));
    // The removed file no longer counts, so the total is back to 0.
    EXPECT_EQ(line_texts(check_wrapper_pid_files(testing::env_home(), true)),
              std::vector<std::string>{"pass pid files: 0 wrapper pid files, all alive"});
}

TEST_F(WrapperPidFiles, OnlyWellFormedPidFilesCount) {
    const std::string alive = std::to_string(testing::running_pid());
    // A leading space, a plus sign and a Windows line ending are all tolerated around the number.
    write_pid_file(".psyche-wrapper-a.pid", " +" + alive + "\r\n");
    write_pid_file(".psyche-wrapper-b.pid", alive);
    int junk_files = 0;
    // None of these reads as a pid: letters, a negative number, 2^32, which is one more than 32
    // unsigned bits hold, an empty file and two numbers. Such files are neither counted nor
    // reported as dead.
    for (const char* junk : {"abc", "-5", "4294967296", "", "1 2"}) {
        write_pid_file(".psyche-wrapper-junk" + std::to_string(++junk_files) + ".pid", junk);
    }
    // This name lacks the leading dot and the next has the wrong extension. Both hold an ended
    // pid, so a check that read them would give a warning.
    write_pid_file("psyche-wrapper-1.pid", std::to_string(testing::ended_pid()));
    write_pid_file(".psyche-wrapper-1.txt", std::to_string(testing::ended_pid()));
    // The name fits, but it is a directory and must not be counted.
    fs::create_directories(status() / ".psyche-wrapper-dir.pid");
    EXPECT_EQ(line_texts(check_wrapper_pid_files(testing::env_home(), false)),
              std::vector<std::string>{"pass pid files: 2 wrapper pid files, all alive"});
}

TEST_F(WrapperPidFiles, PidFileThatCannotBeRemovedIsSaidSo) {
    const std::string dead = std::to_string(testing::ended_pid());
    write_pid_file(".psyche-wrapper-7.pid", dead);
    testing::RemovalBlock block(status() / ".psyche-wrapper-7.pid");
    if (!block.active()) GTEST_SKIP() << "no way to keep a file from being deleted here";
    const auto lines = check_wrapper_pid_files(testing::env_home(), true);
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = "warn pid:.psyche-wrapper-7.pid: dead pid " + dead + " -- could not remove: ";
    EXPECT_TRUE(line_text(lines[0]).starts_with(expected)) << line_text(lines[0]);
    // The reason's wording depends on the system, so the test only asks that some text follows the
    // colon.
    EXPECT_GT(line_text(lines[0]).size(), expected.size()) << "the system's reason is missing";
    EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-7.pid"));
}

// A single dead file replaces the summary: the two living ones are not mentioned, and there is no
// pass line beside the warning.
TEST_F(WrapperPidFiles, TwoAliveAndOneDeadGiveOneLine) {
    write_pid_file(".psyche-wrapper-1.pid", std::to_string(testing::running_pid()));
    write_pid_file(".psyche-wrapper-2.pid", std::to_string(testing::running_pid()));
    write_pid_file(".psyche-wrapper-3.pid", std::to_string(testing::ended_pid()));
    const auto lines = check_wrapper_pid_files(testing::env_home(), false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "pid:.psyche-wrapper-3.pid");
}

// A plain file in the place of the directory gives an empty result, not even the pass line with 0
// files.
TEST_F(WrapperPidFiles, StatusThatIsNotADirectoryGivesNoLine) {
    testing::write_file(status(), "a file");
    EXPECT_TRUE(check_wrapper_pid_files(testing::env_home(), false).empty());
}

}  // namespace
}  // namespace kiv
