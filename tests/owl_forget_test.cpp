// owl forget and whoami's word on an id without a perch, as separate processes.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/session_cache.h"
#include "store/spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owl_run.h"
#include "support/perch_fixture.h"
#include "support/scoped_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::run_owl;

class OwlForget : public testing::HomeTest {};

// An agent that is not running goes whole: its perch, its registry row, its session-cache lines;
// another agent's stay.
TEST_F(OwlForget, AgentThatIsNotRunningGoesWhole) {
    testing::make_perch(owlery() / "old", testing::info_text(testing::ended_pid()), true);
    testing::make_perch(owlery() / "other", testing::info_text(testing::ended_pid()));
    register_agent("old", "127.0.0.1:9", testing::ended_pid());
    testing::write_file(session_cache_path(), "s1\told\ns2\tother\n");
    const auto run = run_owl({"forget", "old"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "forgot old: removed its perch and its registry row\n");
    EXPECT_FALSE(fs::exists(owlery() / "old"));
    EXPECT_TRUE(fs::exists(owlery() / "other"));
    EXPECT_TRUE(registry_ids().empty());
    EXPECT_EQ(testing::read_file_text(session_cache_path()), "s2\tother\n");

    const auto again = run_owl({"forget", "old"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "no perch named old (see owl list)\n");
}

// Queued messages would be lost: refused unless --force, which says how many went.
TEST_F(OwlForget, QueuedMessagesAreLostOnlyWithForce) {
    ASSERT_TRUE(insert_message(owlery() / "away", "boss", "one"));
    ASSERT_TRUE(insert_message(owlery() / "away", "boss", "two"));
    const auto refused = run_owl({"forget", "away"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "owl: away has 2 queued messages, which forgetting it would lose; read them with owl inbox away, or "
              "forget it anyway with --force\n");
    EXPECT_EQ(pending_count(owlery() / "away"), 2);

    const auto forced = run_owl({"forget", "away", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "forgot away: removed its perch, losing 2 queued messages\n");
    EXPECT_FALSE(fs::exists(owlery() / "away"));
}

// A running agent is never forgotten, whether it holds its perch (ours) or only names a live process
// in a ready perch (an agent of another kind).
TEST_F(OwlForget, RunningAgentIsRefusedAndKept) {
    auto listener = std::make_unique<testing::BackgroundProcess>(testing::owl_program(),
                                                                 std::vector<std::string>{"listen", "busy"});
    ASSERT_TRUE(listener->wait_for_err("listening as busy on ")) << listener->err();
    const auto held = run_owl({"forget", "busy", "--force"});
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err, "owl: busy is running (pid " + std::to_string(listener->pid()) + "); stop it first: owl stop busy\n");
    EXPECT_TRUE(fs::exists(owlery() / "busy" / "ready"));
    EXPECT_EQ(run_owl({"stop", "busy"}).status, 0);
    EXPECT_TRUE(listener->wait_for_exit());

    testing::make_perch(owlery() / "other-kind", testing::info_text(testing::running_pid()), true);
    const auto live = run_owl({"forget", "other-kind"});
    EXPECT_EQ(live.status, 1);
    EXPECT_TRUE(live.err.starts_with("owl: other-kind is running (pid ")) << live.err;
    EXPECT_TRUE(fs::exists(owlery() / "other-kind" / "info.json"));
}

// A worker's perch lives inside its parent's: the parent is not forgotten while it holds one.
TEST_F(OwlForget, ParentHoldingAWorkersPerchIsKept) {
    testing::make_perch(owlery() / "lead", testing::info_text(testing::ended_pid()));
    testing::make_perch(owlery() / "lead" / "nested" / "lead-w1", testing::info_text(testing::ended_pid()));
    const auto refused = run_owl({"forget", "lead", "--force"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "owl: the perches of lead-w1 are nested in lead's; forget them first\n");
    EXPECT_TRUE(fs::exists(owlery() / "lead" / "nested" / "lead-w1" / "info.json"));

    EXPECT_EQ(run_owl({"forget", "lead-w1"}).status, 0);
    EXPECT_FALSE(fs::exists(owlery() / "lead" / "nested" / "lead-w1"));
    fs::remove(owlery() / "lead" / "nested");
    EXPECT_EQ(run_owl({"forget", "lead"}).status, 0);
    EXPECT_FALSE(fs::exists(owlery() / "lead"));
}

TEST_F(OwlForget, WhoamiOfAnIdWithoutAPerchSaysSo) {
    testing::ScopedEnv agent{{"OWL", "nobody"}};
    const auto run = run_owl({"whoami"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "nobody (not live: no perch named nobody; start it with \"owl listen nobody\", or see \"owl list\")\n");
    const auto json = run_owl({"whoami", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"owl_id\":\"nobody\",\"is_live\":false}\n");
}

}  // namespace
}  // namespace kiv
