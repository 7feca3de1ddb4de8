// Groups and broadcast end to end: agents join groups when they take their perch (`owl listen
// --group`), `owl send @NAME` reaches every member, live or not, `owl send --all` every agent, the
// sender always left out; `owl list --group` shows the members.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::run_owl;
using Json = nlohmann::json;

// What each member's outcome was, by id, from the JSON record of a fan-out.
std::map<std::string, std::string> statuses(const std::string& record) {
    std::map<std::string, std::string> by_id;
    const Json parsed = Json::parse(record);
    for (const Json& member : parsed.at("members")) {
        by_id[member.at("target").get<std::string>()] = member.value("status", "error");
    }
    return by_id;
}

class OwlGroup : public testing::HomeTest {
protected:
    // An agent that is not running: its perch and info file, with the groups it joined when it ran.
    void offline_agent(const std::string& id, const std::string& groups) {
        fs::create_directories(owlery() / id);
        std::string info = R"({"owl_id":")" + id + R"(","started":"2026-01-01T00:00:00Z","mode":"listen","pid":1,)"
                           R"("session_id":"s","state":"listener")";
        if (!groups.empty()) info += R"(,"groups":")" + groups + "\"";
        testing::write_file(owlery() / id / "info.json", info + "}");
    }
    std::unique_ptr<BackgroundProcess> listening(const std::vector<std::string>& args) {
        std::vector<std::string> full{"listen"};
        full.insert(full.end(), args.begin(), args.end());
        full.emplace_back("--json");
        auto process = std::make_unique<BackgroundProcess>(testing::owl_program(), full);
        EXPECT_TRUE(process->wait_for_err("listening as " + args.front() + " on ", 60s)) << process->err();
        return process;
    }
};

TEST_F(OwlGroup, GroupAndBroadcastReachEveryMemberButTheSender) {
    const auto alpha = listening({"alpha", "--group", "team", "--group", "ops"});  // live member
    const auto boss = listening({"boss", "--group", "team"});                      // the sender, a member too
    const auto gamma = listening({"gamma"});                                       // live, in no group
    offline_agent("beta", "team");                                                 // offline member
    offline_agent("delta", "ops,bad name");                                        // offline, in ops only

    const auto team = run_owl({"send", "@team", "hello team", "--from", "boss", "--json"});
    EXPECT_EQ(team.status, 0) << team.err;
    EXPECT_EQ(statuses(team.out), (std::map<std::string, std::string>{{"alpha", "sent"}, {"beta", "queued"}}));
    EXPECT_EQ(Json::parse(team.out).at("target"), "@team");
    ASSERT_TRUE(alpha->wait_for_out_lines(1, 60s)) << alpha->err();
    EXPECT_EQ(Json::parse(alpha->out()).at("body"), "hello team");
    EXPECT_EQ(pending_count(owlery() / "beta"), 1);

    const auto human = run_owl({"send", "@ops", "ops only", "--from", "boss"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "sent to alpha\nqueued for delta (waiting in its spool)\n");

    const auto everyone = run_owl({"send", "--all", "hello all", "--from", "boss", "--json"});
    EXPECT_EQ(everyone.status, 0) << everyone.err;
    EXPECT_EQ(statuses(everyone.out), (std::map<std::string, std::string>{
                                          {"alpha", "sent"}, {"beta", "queued"}, {"delta", "queued"}, {"gamma", "sent"}}));
    EXPECT_EQ(Json::parse(everyone.out).at("target"), "*");

    const auto nobody = run_owl({"send", "@nobody", "anyone?", "--from", "boss"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.out, "");
    EXPECT_EQ(nobody.err, "no agents in group nobody\n");

    const auto listed = run_owl({"list", "--group", "team", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json list = Json::parse(listed.out);
    ASSERT_EQ(list.at("online").size(), 2u) << listed.out;
    EXPECT_EQ(list.at("online")[0].at("id"), "alpha");
    EXPECT_EQ(list.at("online")[0].at("groups"), Json::array({"team", "ops"}));
    EXPECT_EQ(list.at("online")[1].at("id"), "boss");
    ASSERT_EQ(list.at("offline").size(), 1u) << listed.out;
    EXPECT_EQ(list.at("offline")[0].at("id"), "beta");
    // The table gains a GROUPS column while an agent is in a group.
    const auto table = run_owl({"list", "--group", "ops"});
    EXPECT_EQ(table.out, "ID     STATE     ONLINE  LIVE  PENDING  GROUPS\n"
                         "alpha  listener  yes     no    0        team,ops\n"
                         "delta  listener  no      no    2        ops\n")
        << table.out;
    // An agent in no group has no "groups" key: list's records are as they were.
    const Json all_listed = Json::parse(run_owl({"list", "--json"}).out);
    for (const Json& entry : all_listed.at("online")) {
        if (entry.at("id") == "gamma") {
            EXPECT_FALSE(entry.contains("groups")) << entry.dump();
        }
    }
}

TEST_F(OwlGroup, GroupNamesFollowTheRuleOfIds) {
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    const Row rows[] = {
        {{"listen", "scout", "--group", "bad name"}, 2},
        {{"listen", "scout", "--group", "-dash"}, 2},
        {{"send", "@bad name", "hi"}, 2},
        {{"send", "--all", "hi", "there"}, 2},  // --all takes the body only
        {{"send"}, 2},
    };
    for (const Row& row : rows) {
        const auto run = run_owl(row.args);
        EXPECT_EQ(run.status, row.status) << row.args.back() << ": " << run.err;
        EXPECT_EQ(run.out, "") << row.args.back();
    }
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "ready"));
}

}  // namespace
}  // namespace kiv
