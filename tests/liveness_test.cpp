#include "store/liveness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// The two rules side by side: agent_online also counts a live parent and a perch whose pid it
// cannot read, perch_is_live only the perch's own numeric pid or a pid in text form.
TEST_F(Liveness, AgentOnlineAndPerchIsLive) {
    struct Row {
        const char* what;
        bool ready;
        std::string info;
        bool online;
        bool live;
    };
    const Row rows[] = {
        {"no ready marker, live pid", false, info_text(live_pid()), false, false},
        {"ready, no info file", true, "", true, false},
        {"ready, invalid info file", true, "{", true, false},
        {"ready, pid in text form", true, info_text("\"" + dead_pid() + "\""), true, true},
        {"ready, live pid", true, info_text(live_pid()), true, true},
        {"ready, dead pid, live parent", true, info_text(dead_pid(), "listener", live_pid()), true, false},
        {"ready, dead pid, dead parent", true, info_text(dead_pid(), "listener", dead_pid()), false, false},
        {"ready, dead pid, no parent", true, info_text(dead_pid()), false, false},
        {"ready, dead pid, null parent", true, info_text(dead_pid(), "listener", "null"), false, false},
    };
    for (const Row& row : rows) {
        fs::remove_all(perch());
        make_perch(perch(), row.info, row.ready);
        EXPECT_EQ(agent_online(perch()), row.online) << row.what;
        EXPECT_EQ(perch_is_live(perch()), row.live) << row.what;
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
