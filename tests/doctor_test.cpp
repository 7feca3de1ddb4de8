#include "owl/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "owl/doctor_checks.h"
#include "platform/path_text.h"
#include "support/doctor_lines.h"
#include "support/fake_git.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::line_text;
using testing::line_texts;

class Doctor : public testing::HomeTest {
protected:
    testing::ScopedEnv agent_env_{{"OWL", "me"}, {"LIVE", "1"}};
};

TEST_F(Doctor, FreshHomeGivesTheTenLinesAndTheSecondRunOnlyANewLayoutDetail) {
    testing::FakeGitOnPath git;  // git answers, and the seed does not exist yet
    fs::remove_all(home());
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

    const DoctorOutcome first = doctor_result(false);
    EXPECT_EQ(line_texts(first), expected);
    EXPECT_EQ(first.pass_count, 9u);
    EXPECT_EQ(first.warn_count, 0u);
    EXPECT_EQ(first.fail_count, 1u);

    expected[0] = "fail kiv layout: missing: pulses, logs_latest";
    EXPECT_EQ(line_texts(doctor_result(false)), expected);
    EXPECT_EQ(line_texts(doctor_result(true)), expected);  // nothing to repair

    fs::remove_all(home());
    expected[0] = "fail kiv layout: missing: owlery, psyches/tracked, pulses, status, logs_latest";
    EXPECT_EQ(line_texts(doctor_result(true)), expected);
}

TEST_F(Doctor, CountsAddUpOnABusyInstallation) {
    testing::FakeGitOnPath git;
    testing::make_perch(owlery() / "stale", "", true);
    testing::make_perch(owlery() / "live-gone", testing::info_text(testing::ended_pid(), "live"), true);
    testing::make_perch(owlery() / "a-w1", testing::info_text(testing::ended_pid()));
    fs::create_directories(home() / "status");
    testing::write_file(home() / "status" / ".psyche-wrapper-1.pid", std::to_string(testing::ended_pid()));
    const DoctorOutcome outcome = doctor_result(false);
    std::uint32_t pass = 0, warn = 0, fail = 0;
    for (const DoctorCheck& check : outcome.checks) {
        pass += check.status == "pass";
        warn += check.status == "warn";
        fail += check.status == "fail";
    }
    EXPECT_EQ(outcome.pass_count, pass);
    EXPECT_EQ(outcome.warn_count, warn);
    EXPECT_EQ(outcome.fail_count, fail);
    EXPECT_EQ(pass + warn + fail, outcome.checks.size());
    EXPECT_GE(outcome.warn_count, 4u);
}

// The spool check runs before the orphan-worker check; if weighing spools created the perches that
// worker ids name, the later check would count those phantoms as orphans.
TEST_F(Doctor, ChecksCreateNoPerchThatALaterCheckCounts) {
    testing::ScopedEnv no_git{{"PATH", ""}};
    testing::make_perch(owlery() / "scout-w1", testing::info_text(testing::ended_pid()));
    testing::make_perch(owlery() / "scout-w2", testing::info_text(testing::running_pid()), true);
    testing::make_perch(owlery() / "scout" / "nested" / "scout-w3", testing::info_text(testing::ended_pid()));
    const std::vector<std::string> lines = line_texts(doctor_result(false));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "warn orphan workers: 2 orphan worker perches detected (cleaned at next $LIVE start or signoff)");
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "nested" / "scout-w1"));
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "nested" / "scout-w2"));
}

TEST_F(Doctor, LayoutPassesWithEveryEntryAndNamesTheHome) {
    for (const char* dir : {"owlery", "psyches/tracked", "status", "logs_latest"}) fs::create_directories(home() / dir);
    testing::write_file(home() / "pulses", "a file counts as present");
    EXPECT_EQ(line_text(check_layout()), "pass kiv layout: all subdirectories present at " + path_display(home()));
}

TEST_F(Doctor, LayoutListsWhatIsMissingInItsOrder) {
    for (const char* dir : {"owlery", "psyches", "pulses", "logs_latest"}) fs::create_directories(home() / dir);
    EXPECT_EQ(line_text(check_layout()), "fail kiv layout: missing: psyches/tracked, status");
}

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
        testing::ScopedEnv env{{"OWL", row.owl}, {"LIVE", row.live}};
        EXPECT_EQ(line_text(check_env_vars()), row.line);
    }
}

class WrapperPidFiles : public Doctor {
protected:
    fs::path status() const { return home() / "status"; }
    void write_pid_file(const std::string& name, const std::string& content) {
        fs::create_directories(status());
        testing::write_file(status() / name, content);
    }
};

TEST_F(WrapperPidFiles, EmptyStatusDirectoryIsAllAlive) {
    EXPECT_EQ(line_texts(check_wrapper_pid_files(false)),
              std::vector<std::string>{"pass pid files: 0 wrapper pid files, all alive"});
    EXPECT_TRUE(fs::is_directory(status()));
}

TEST_F(WrapperPidFiles, DeadPidWarnsAndFixRemovesTheFile) {
    const std::string dead = std::to_string(testing::ended_pid());
    write_pid_file(".psyche-wrapper-7.pid", dead + "\n");
    EXPECT_EQ(line_texts(check_wrapper_pid_files(false)),
              std::vector<std::string>{"warn pid:.psyche-wrapper-7.pid: dead pid " + dead});
    EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-7.pid"));
    EXPECT_EQ(line_texts(check_wrapper_pid_files(true)),
              std::vector<std::string>{"warn pid:.psyche-wrapper-7.pid: dead pid " + dead + " -- removed"});
    EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-7.pid"));
    EXPECT_EQ(line_texts(check_wrapper_pid_files(true)),
              std::vector<std::string>{"pass pid files: 0 wrapper pid files, all alive"});
}

TEST_F(WrapperPidFiles, OnlyWellFormedPidFilesCount) {
    const std::string alive = std::to_string(testing::running_pid());
    write_pid_file(".psyche-wrapper-a.pid", " +" + alive + "\r\n");
    write_pid_file(".psyche-wrapper-b.pid", alive);
    for (const char* junk : {"abc", "-5", "4294967296", "", "1 2"}) {
        write_pid_file(".psyche-wrapper-junk" + std::to_string(std::string(junk).size()) + ".pid", junk);
    }
    write_pid_file("psyche-wrapper-1.pid", std::to_string(testing::ended_pid()));
    write_pid_file(".psyche-wrapper-1.txt", std::to_string(testing::ended_pid()));
    fs::create_directories(status() / ".psyche-wrapper-dir.pid");
    EXPECT_EQ(line_texts(check_wrapper_pid_files(false)),
              std::vector<std::string>{"pass pid files: 2 wrapper pid files, all alive"});
}

TEST_F(WrapperPidFiles, TwoAliveAndOneDeadGiveOneLine) {
    write_pid_file(".psyche-wrapper-1.pid", std::to_string(testing::running_pid()));
    write_pid_file(".psyche-wrapper-2.pid", std::to_string(testing::running_pid()));
    write_pid_file(".psyche-wrapper-3.pid", std::to_string(testing::ended_pid()));
    const auto lines = check_wrapper_pid_files(false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "pid:.psyche-wrapper-3.pid");
}

TEST_F(WrapperPidFiles, StatusThatIsNotADirectoryGivesNoLine) {
    testing::write_file(status(), "a file");
    EXPECT_TRUE(check_wrapper_pid_files(false).empty());
}

}  // namespace
}  // namespace kiv
