#include "store/liveness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "store/info_file.h"
#include "store/perch_discovery.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;
using testing::make_perch;

class Liveness : public ::testing::Test {
protected:
    static std::string live_pid() { return std::to_string(testing::running_pid()); }
    static std::string dead_pid() { return std::to_string(testing::ended_pid()); }

    testing::TempDir temp_;
    fs::path perch() const { return temp_.path() / "perch"; }
};

// Every rule side by side over the same perches (store/liveness.h tells why they differ):
// agent_online (send, ring, forget; list over the file it read) counts a live parent and trusts a
// perch whose pid it cannot read; perch_is_live (whoami, the doctor's perch checks) counts only the
// perch's own pid and needs a valid file; the doctor's stale-perch rule counts the pid or the parent
// but trusts nothing it cannot read; a hold yields only to another live pid; list's "is_live" is the
// recorded state alone; a ring's wait asks only after the processes, and stop whether the recorded pid
// still runs the agent's program.
TEST_F(Liveness, EveryRuleOverTheSamePerches) {
    const std::string own = std::to_string(current_process_id());
    struct Row {
        const char* what;
        bool ready;
        std::string info;
        bool online;      // agent_online
        bool live;        // perch_is_live
        bool active;      // doctor_counts_active (a perch with its ready marker)
        bool held;        // perch_held_without_lock, asked by this process
        bool live_state;  // in_live_state
        std::optional<bool> process;  // recorded_process_alive (a ring's wait, an answer's address)
        bool agent;       // recorded_pid_is_agent for the pid the file records (stop)
    };
    const std::string program = testing::sleeper_info_text(testing::running_pid());
    const Row rows[] = {
        {"no ready marker, live pid", false, info_text(live_pid()), false, false, true, false, false, true, false},
        {"no ready marker, dead pid, live state", false, info_text(dead_pid(), "live"), false, false, false, false, true, false, false},
        {"ready, no info file", true, "", true, false, false, false, false, std::nullopt, false},
        {"ready, invalid info file", true, "{", true, false, false, false, false, std::nullopt, false},
        {"ready, pid in text form", true, info_text("\"" + dead_pid() + "\""), true, true, false, false, false, std::nullopt, false},
        {"ready, live pid", true, info_text(live_pid()), true, true, true, true, false, true, false},
        {"ready, live pid running the program the file names", true, program, true, true, true, true, false, true, true},
        {"ready, live pid, live state", true, info_text(live_pid(), "live"), true, true, true, true, true, true, false},
        {"ready, this process's pid", true, info_text(own), true, true, true, false, false, true, false},
        {"ready, dead pid, live parent", true, info_text(dead_pid(), "listener", live_pid()), true, false, true, false, false, true, false},
        {"ready, dead pid, dead parent", true, info_text(dead_pid(), "listener", dead_pid()), false, false, false, false, false, false, false},
        {"ready, dead pid, no parent", true, info_text(dead_pid()), false, false, false, false, false, false, false},
        {"ready, dead pid, null parent", true, info_text(dead_pid(), "listener", "null"), false, false, false, false, false, false, false},
    };
    for (const Row& row : rows) {
        fs::remove_all(perch());
        make_perch(perch(), row.info, row.ready);
        const auto info = read_info_json(perch());
        EXPECT_EQ(agent_online(perch()), row.online) << row.what;
        EXPECT_EQ(agent_online(perch(), info), row.online) << row.what << " (over the file read)";
        EXPECT_EQ(perch_is_live(perch()), row.live) << row.what;
        EXPECT_EQ(doctor_counts_active(info), row.active) << row.what;
        EXPECT_EQ(perch_held_without_lock(perch(), current_process_id()).has_value(), row.held) << row.what;
        EXPECT_EQ(in_live_state(info), row.live_state) << row.what;
        EXPECT_EQ(recorded_process_alive(perch()), row.process) << row.what;
        EXPECT_EQ(recorded_process_alive(info), row.process) << row.what << " (over the file read)";
        const auto pid = read_agent_pid(perch());
        EXPECT_EQ(pid && recorded_pid_is_agent(perch(), *pid), row.agent) << row.what;
    }
}

TEST_F(Liveness, ReadyMarkerOfAnyKindCounts) {
    make_perch(perch(), info_text(live_pid()));
    fs::create_directory(perch() / "ready");
    EXPECT_TRUE(agent_online(perch()));
    EXPECT_TRUE(perch_is_live(perch()));
}

}  // namespace
}  // namespace kiv
