// On Windows, whose file system finds a name in any case, ids that differ only in case name one
// perch: every command takes them for the one agent, and what is keyed by the id's text (the
// registry's rows) is reached under the perch's own spelling.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/json_lines.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class OwlIdCase : public testing::HomeTest {};

TEST_F(OwlIdCase, IdsDifferingOnlyInCaseAreOneAgent) {
    testing::BackgroundProcess alice(testing::owl_program(), {"listen", "alice", "--json"});
    ASSERT_TRUE(alice.wait_for_err("listening as alice on ", 60s)) << alice.err();

    // Over TCP to alice's listener: the registry knows it as "alice".
    const auto sent = testing::run_owl({"send", "Alice", "hello", "--from", "boss"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "sent to Alice\n");
    ASSERT_TRUE(alice.wait_for_out_lines(1, 60s)) << alice.err();
    const auto records = testing::json_lines(alice.out());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"], "hello");
    EXPECT_EQ(records[0]["via"], "tcp");

    const auto second = testing::run_owl({"listen", "ALICE"});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "owl: agent alice is already live (pid " + std::to_string(alice.pid()) + ")\n");
    {
        testing::ScopedEnv owl{{"OWL", "aLiCe"}};
        EXPECT_EQ(testing::run_owl({"whoami"}).out, "aLiCe (live)\n");
    }

    // Stopped outright under one spelling, forgotten under another: the registry row goes with it.
    const auto stopped = testing::run_owl({"stop", "ALICE"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(alice.wait_for_exit(60s)) << "stop did not end alice's listener";
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"alice"});
    const auto forgotten = testing::run_owl({"forget", "aLiCe"});
    EXPECT_EQ(forgotten.status, 0) << forgotten.err;
    EXPECT_EQ(forgotten.out, "forgot aLiCe: removed its perch and its registry row\n");
    EXPECT_TRUE(registry_ids().empty());
}

}  // namespace
}  // namespace kiv
