#include "store/tracked.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/case_name.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/host_name.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFullRecord = R"({
    "agent_id": "scout", "last_started": "2026-12-01T10:00:00Z", "last_machine_name": "box",
    "last_project_name": "kiv",
    "machine_history": [{"name": "box", "first_seen": "a", "last_seen": "b", "extra": {}}],
    "project_history": [{"name": "kiv", "branch": "p-kiv", "first_seen": "c", "last_seen": "d"}],
    "unknown": [1, 2, 3]
})";

TEST(TrackedAgentInfo, ReadsEveryKey) {
    const auto info = parse_tracked_agent_info(kFullRecord);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->agent_id, "scout");
    EXPECT_EQ(info->last_started, "2026-12-01T10:00:00Z");
    EXPECT_EQ(info->last_machine_name, "box");
    EXPECT_EQ(info->last_project_name, "kiv");
    ASSERT_EQ(info->machine_history.size(), 1u);
    EXPECT_EQ(info->machine_history[0].name, "box");
    EXPECT_EQ(info->machine_history[0].last_seen, "b");
    ASSERT_EQ(info->project_history.size(), 1u);
    EXPECT_EQ(info->project_history[0].branch, "p-kiv");
}

struct RecordCase {
    const char* name;
    std::string text;
    bool valid;
};

class TrackedRecordValidity : public ::testing::TestWithParam<RecordCase> {};

TEST_P(TrackedRecordValidity, AcceptsOrRejects) {
    const auto info = parse_tracked_agent_info(GetParam().text);
    EXPECT_EQ(info.has_value(), GetParam().valid) << (info ? "parsed" : info.error());
}

INSTANTIATE_TEST_SUITE_P(
    Records, TrackedRecordValidity,
    ::testing::Values(
        RecordCase{"RequiredOnly", R"({"agent_id":"a","last_started":"s","last_machine_name":"m"})", true},
        RecordCase{"ProjectNull", R"({"agent_id":"a","last_started":"s","last_machine_name":"m","last_project_name":null})", true},
        RecordCase{"MissingMachine", R"({"agent_id":"a","last_started":"s"})", false},
        RecordCase{"DuplicateKey", R"({"agent_id":"a","agent_id":"b","last_started":"s","last_machine_name":"m"})", false},
        RecordCase{"NullStarted", R"({"agent_id":"a","last_started":null,"last_machine_name":"m"})", false},
        RecordCase{"HistoryNull", R"({"agent_id":"a","last_started":"s","last_machine_name":"m","machine_history":null})", false},
        RecordCase{"HistoryEntryMissingKey",
                   R"({"agent_id":"a","last_started":"s","last_machine_name":"m","machine_history":[{"name":"x","first_seen":"f"}]})",
                   false},
        RecordCase{"HistoryEntryNumber",
                   R"({"agent_id":"a","last_started":"s","last_machine_name":"m","machine_history":[{"name":1,"first_seen":"f","last_seen":"l"}]})",
                   false},
        RecordCase{"NotAnObject", R"(["agent_id"])", false},
        RecordCase{"NulAfterTheObject",
                   std::string(R"({"agent_id":"a","last_started":"s","last_machine_name":"m"})") + std::string(1, '\0') + "x",
                   false}),
    testing::CaseName());

class TrackedSummaryTest : public testing::HomeTest {
protected:
    testing::ScopedEnv computer_{{"COMPUTERNAME", "test-machine"}};
    fs::path record(const std::string& name) { return home() / "psyches" / "tracked" / "agents" / name / "info.json"; }
    void write_record(const std::string& name, const std::string& text) {
        fs::create_directories(record(name).parent_path());
        testing::write_file(record(name), text);
    }
    void write_perch_info(const std::string& name, const std::string& text) {
        fs::create_directories(owlery() / name);
        testing::write_file(owlery() / name / "info.json", text);
    }
};

TEST_F(TrackedSummaryTest, ComesFromTheTrackedRecord) {
    write_record("scout", kFullRecord);
    const auto summary = tracked_summary("scout");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->last_started, "2026-12-01T10:00:00Z");
    EXPECT_EQ(summary->last_machine, "box");
    EXPECT_EQ(summary->last_project, "kiv");
    EXPECT_EQ(tracked_agent_dir("scout"), record("scout").parent_path());
}

TEST_F(TrackedSummaryTest, ProjectIsAbsentWhenNullOrMissing) {
    write_record("a", R"({"agent_id":"a","last_started":"s","last_machine_name":"m","last_project_name":null})");
    write_record("b", R"({"agent_id":"b","last_started":"s","last_machine_name":"m"})");
    EXPECT_FALSE(tracked_summary("a")->last_project);
    EXPECT_FALSE(tracked_summary("b")->last_project);
}

TEST_F(TrackedSummaryTest, InvalidRecordFallsBackOnThePerchInfoFile) {
    write_record("scout", R"({"agent_id":"scout","last_started":"s"})");
    write_perch_info("scout", R"({"started":"then","project_history":["alpha","beta"]})");
    const auto summary = tracked_summary("scout");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->last_started, "then");
    EXPECT_EQ(summary->last_machine, "test-machine");
    EXPECT_EQ(summary->last_project, "alpha");
}

TEST_F(TrackedSummaryTest, PerchInfoFallbackRules) {
    struct Row {
        const char* what;
        std::string info;
        std::string started;
        std::optional<std::string> project;
    };
    const Row rows[] = {
        {"object entry", R"({"started":"s","project_history":[{"name":"web","branch":"p-web"}]})", "s", "web"},
        {"no started", R"({"project_history":[]})", "", std::nullopt},
        {"started not text", R"({"started":5,"project_history":[7]})", "", std::nullopt},
        {"empty project", R"({"started":"s","project_history":[""]})", "s", std::nullopt},
        {"not an object", R"([1,2])", "", std::nullopt},
        {"entry without name", R"({"project_history":[{"branch":"x"}]})", "", std::nullopt},
    };
    for (const Row& row : rows) {
        write_perch_info("scout", row.info);
        const auto summary = tracked_summary("scout");
        ASSERT_TRUE(summary) << row.what;
        EXPECT_EQ(summary->last_started, row.started) << row.what;
        EXPECT_EQ(summary->last_machine, "test-machine") << row.what;
        EXPECT_EQ(summary->last_project, row.project) << row.what;
    }
}

TEST_F(TrackedSummaryTest, NoSummaryWithoutEitherFile) {
    EXPECT_FALSE(tracked_summary("nobody"));
    write_perch_info("broken", "{not json");
    EXPECT_FALSE(tracked_summary("broken"));
    write_perch_info("padded", std::string(R"({"started":"s"})") + std::string(1, '\0') + "garbage");
    EXPECT_FALSE(tracked_summary("padded"));
}

TEST(MachineName, ComputerNameFirstThenTheHostName) {
    {
        testing::ScopedEnv env{{"COMPUTERNAME", "from-env"}};
        EXPECT_EQ(machine_name(), "from-env");
    }
    const std::string host = testing::system_host_name();
    ASSERT_FALSE(host.empty());
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        testing::ScopedEnv env{{"COMPUTERNAME", unset}};
#ifdef _WIN32
        // Host names compare without regard to case, and Windows' sources differ in it (wine's do).
        EXPECT_TRUE(testing::same_host_name(machine_name(), host)) << machine_name() << " vs " << host;
#else
        EXPECT_EQ(machine_name(), host);
#endif
    }
}

}  // namespace
}  // namespace kiv
