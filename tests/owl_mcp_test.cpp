// owl mcp driven through its pipes, as an MCP host drives it: one JSON-RPC message per line in, the
// answers and notifications out, nothing else on standard output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/mcp_server.h"
#include "platform/path_text.h"
#include "store/spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every line of the output as JSON; a line that is not a JSON-RPC 2.0 message fails the test.
std::vector<Json> messages_of(const std::string& out) {
    std::vector<Json> messages;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const Json message = Json::parse(out.substr(start, end - start), nullptr, false);
        EXPECT_FALSE(message.is_discarded()) << "not JSON on standard output: " << out.substr(start, end - start);
        if (!message.is_discarded()) {
            for (const Json& one : message.is_array() ? message : Json::array({message})) {
                EXPECT_EQ(one.value("jsonrpc", ""), "2.0") << message.dump();
            }
            messages.push_back(message);
        }
    }
    EXPECT_EQ(start, out.size()) << "output not ended by a line feed";
    return messages;
}

std::string request(int id, const std::string& method, const Json& params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string call(int id, const std::string& tool, const Json& arguments = Json::object()) {
    return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

const std::string kInitialize =
    request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                              {"clientInfo", {{"name", "test"}, {"version", "1"}}}}) +
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";

class OwlMcp : public testing::HomeTest {
protected:
    // The answers by id, and the notifications in order, of one session fed `input`.
    struct Session {
        std::map<std::string, Json> answers;
        std::vector<Json> notifications;
        int status;
    };
    Session session(const std::string& input, const std::vector<std::string>& flags = {}) {
        std::vector<std::string> args{"mcp", "--id", "me"};
        args.insert(args.end(), flags.begin(), flags.end());
        const auto run = testing::run_owl(args, input);
        Session result{{}, {}, run.status};
        for (const Json& message : messages_of(run.out)) {
            if (message.contains("id")) {
                result.answers[message["id"].dump()] = message;
            } else {
                result.notifications.push_back(message);
            }
        }
        return result;
    }
};

// The session holds its agent's perch while it runs (nothing made beforehand) and gives it back
// when its input closes.
TEST_F(OwlMcp, ToolsAndTheInboxThroughAWholeSession) {
    auto reviewer = std::make_unique<testing::BackgroundProcess>(
        testing::owl_program(),
        std::vector<std::string>{"listen", "reviewer", "--exec",
                                 path_to_utf8(testing::helper_program("kiv_test_responder")).value(), "upper"});
    ASSERT_TRUE(reviewer->wait_for_err("listening as reviewer on ")) << reviewer->err();

    const std::string input = kInitialize + request(2, "tools/list") +
                              request(3, "resources/subscribe", {{"uri", "kiv://inbox/me"}}) +
                              call(4, "send", {{"target", "me"}, {"body", "note to self"}}) +
                              call(6, "list") + call(7, "whoami") + request(8, "resources/read", {{"uri", "kiv://inbox/me"}}) +
                              call(9, "inbox") + call(10, "inbox", {{"peek", true}}) + call(11, "doctor") +
                              call(12, "doctor", {{"fix", true}}) + call(13, "stop", {{"all", true}}) +
                              call(14, "log", {{"id", "me"}, {"grep", "NOTE"}}) + call(15, "log", {{"since", "soon"}});
    Session s = session(input);
    EXPECT_EQ(s.status, 0);

    const Json& init = s.answers["1"]["result"];
    EXPECT_EQ(init["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["capabilities"]["resources"]["subscribe"], true);
    EXPECT_FALSE(init["capabilities"].contains("experimental")) << "a channel only when asked for";
    std::vector<std::string> names;
    for (const Json& tool : s.answers["2"]["result"]["tools"]) {
        names.push_back(tool["name"]);
        EXPECT_TRUE(tool["inputSchema"]["type"] == "object" && tool["outputSchema"]["type"] == "object") << tool.dump();
        EXPECT_FALSE(tool["description"].get<std::string>().empty());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"send", "ring", "list", "inbox", "log", "whoami", "doctor"}));

    // Each result: the outcome as structured content and the same JSON as text. The session is an
    // agent: its own listener took the message, and keeps it in the inbox.
    const Json& sent = s.answers["4"]["result"];
    EXPECT_EQ(sent["structuredContent"], (Json{{"target", "me"}, {"status", "sent"}, {"queued", false}}));
    EXPECT_EQ(Json::parse(sent["content"][0]["text"].get<std::string>()), sent["structuredContent"]);
    EXPECT_EQ(sent["content"][1]["text"], "sent to me");  // over TCP, to its own listener

    std::vector<std::string> online;
    for (const Json& entry : s.answers["6"]["result"]["structuredContent"]["online"]) online.push_back(entry["id"]);
    EXPECT_EQ(online, (std::vector<std::string>{"me", "reviewer"}));
    EXPECT_EQ(s.answers["7"]["result"]["structuredContent"], (Json{{"owl_id", "me"}, {"is_live", true}}));
    const Json read = Json::parse(s.answers["8"]["result"]["contents"][0]["text"].get<std::string>());
    EXPECT_EQ(read["messages"].size(), 1u);
    const Json& taken = s.answers["9"]["result"]["structuredContent"]["messages"];
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]["body"], "note to self");
    EXPECT_EQ(taken[0]["from"], "me");
    EXPECT_EQ(s.answers["9"]["result"]["structuredContent"]["more"], 0);
    EXPECT_TRUE(s.answers["10"]["result"]["structuredContent"]["messages"].empty()) << "taken by the call before";
    EXPECT_GE(s.answers["11"]["result"]["structuredContent"]["checks"].size(), 8u);
    EXPECT_EQ(s.answers["12"]["result"]["isError"], true);  // repairs only with --allow-fix
    EXPECT_EQ(s.answers["13"]["error"]["code"], -32602);     // no stop tool without --allow-stop
    const Json& history = s.answers["14"]["result"]["structuredContent"]["messages"];
    ASSERT_EQ(history.size(), 1u) << s.answers["14"].dump();
    EXPECT_EQ(history[0]["body"], "note to self");
    EXPECT_EQ(history[0]["to"], "me");
    EXPECT_EQ(history[0]["waiting"], false);
    EXPECT_EQ(s.answers["15"]["result"]["isError"], true);  // no such time: the model's to put right
    EXPECT_EQ(pending_count(owlery() / "me"), 0);

    // Released: no ready marker, no registry row.
    EXPECT_FALSE(fs::exists(owlery() / "me" / "ready"));
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"reviewer"});
    std::ofstream(owlery() / "reviewer" / "poison").close();
    EXPECT_EQ(reviewer->wait_for_exit(), 0);
}

TEST_F(OwlMcp, AgentLiveElsewhereIsRefusedBeforeAnythingIsAnswered) {
    testing::BackgroundProcess other(testing::owl_program(), {"listen", "me"});
    ASSERT_TRUE(other.wait_for_err("listening as me on ")) << other.err();
    const auto run = testing::run_owl({"mcp", "--id", "me"}, kInitialize);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("owl: agent me is already live (pid " + std::to_string(other.pid()) + ")"), std::string::npos)
        << run.err;
    std::ofstream(owlery() / "me" / "poison").close();
    EXPECT_EQ(other.wait_for_exit(), 0);
}

// The host has gone: a ring still waiting (for an agent that never answers) ends with the session,
// unanswered, and everything the session held is given back.
TEST_F(OwlMcp, SessionEndsWithItsInputThoughARingWaits) {
    testing::BackgroundProcess reviewer(testing::owl_program(), {"listen", "reviewer"});
    ASSERT_TRUE(reviewer.wait_for_err("listening as reviewer on ")) << reviewer.err();
    Session s = session(kInitialize + call(2, "ring", {{"target", "reviewer"}, {"body", "still there?"}, {"timeout_seconds", 600}}));
    EXPECT_EQ(s.status, 0);
    EXPECT_FALSE(s.answers.contains("2"));
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"reviewer"});
    std::vector<std::string> perches;
    for (const auto& entry : fs::directory_iterator(owlery())) {
        if (entry.is_directory()) perches.push_back(path_to_utf8(entry.path().filename()).value());
    }
    std::sort(perches.begin(), perches.end());
    EXPECT_EQ(perches, (std::vector<std::string>{"me", "reviewer"})) << "the ring's answer perch is gone";
    std::ofstream(owlery() / "reviewer" / "poison").close();
    EXPECT_EQ(reviewer.wait_for_exit(), 0);
}

TEST_F(OwlMcp, NoHoldServesTheToolsWithoutTakingThePerch) {
    Session s = session(kInitialize + call(2, "whoami"), {"--no-hold"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.answers["2"]["result"]["structuredContent"], (Json{{"owl_id", "me"}, {"is_live", false}}));
    EXPECT_FALSE(fs::exists(owlery() / "me"));
}

// The messages an inbox call shows are claimed in one transaction: when the spool refuses one of
// them, none is taken and the call fails; all of them wait for the next call.
TEST_F(OwlMcp, InboxTakesTheMessagesItShowsAllOrNone) {
    fs::create_directories(owlery() / "me");
    for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(insert_message(owlery() / "me", "boss", body));
    {
        testing::SqliteProbe spool(owlery() / "me" / "spool.db");
        spool.exec("CREATE TRIGGER refuse_two BEFORE UPDATE ON messages WHEN OLD.body = 'two' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }
    Session s = session(kInitialize + call(2, "inbox"));
    EXPECT_EQ(s.answers["2"]["result"]["isError"], true) << s.answers["2"].dump();
    EXPECT_EQ(pending_count(owlery() / "me"), 3);

    testing::SqliteProbe(owlery() / "me" / "spool.db").exec("DROP TRIGGER refuse_two");
    s = session(kInitialize + call(2, "inbox"));
    const Json& all = s.answers["2"]["result"]["structuredContent"]["messages"];
    ASSERT_EQ(all.size(), 3u) << s.answers["2"].dump();
    EXPECT_EQ(all[0]["body"], "one");
    EXPECT_EQ(all[2]["body"], "three");
    EXPECT_EQ(pending_count(owlery() / "me"), 0);
}

TEST_F(OwlMcp, ProtocolErrorsAreTheOnesJsonRpcNames) {
    const std::string huge = "{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"ping\",\"pad\":\"" +
                             std::string(MCP_MAX_MESSAGE, 'x') + "\"}\n";
    const std::string input =
        request(1, "tools/list") + kInitialize.substr(kInitialize.find('\n') + 1) +  // before initialize
        request(10, "tools/list") + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n" + kInitialize +
        "not json at all\n" + huge + R"({"jsonrpc":"2.0","id":{"an":"object"},"method":"ping"})" "\n" +
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n" +
        R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"deep":)" + std::string(100000, '[') +
        std::string(100000, ']') + "}}\n" +
        R"({"jsonrpc":"2.0","id":3,"method":"no/such/method"})" "\n" + request(4, "tools/call", {{"name", 7}}) +
        call(5, "send", {{"target", 5}, {"body", "x"}}) + call(6, "no-such-tool") +
        request(7, "resources/read", {{"uri", "kiv://inbox/someone-else"}}) +
        R"({"jsonrpc":"2.0","method":"unknown/notification"})" "\n" +
        "[" + request(8, "ping").substr(0, request(8, "ping").size() - 1) + "," +
        R"({"jsonrpc":"2.0","method":"notifications/cancelled"})" "]\n" + "[[" + request(11, "ping").substr(0, request(11, "ping").size() - 1) +
        "]]\n" + R"({"jsonrpc":"2.0","id":"last","method":"ping"})";
    const auto run = testing::run_owl({"mcp", "--id", "me"}, input);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> out = messages_of(run.out);
    std::vector<std::string> seen;
    for (const Json& message : out) {
        seen.push_back(message.contains("error") ? message["id"].dump() + " " + std::to_string(message["error"]["code"].get<int>())
                                                 : message.dump());
    }
    ASSERT_GT(seen.size(), 3u);
    EXPECT_NE(seen[3].find("\"protocolVersion\":\"2025-06-18\""), std::string::npos) << seen[3];
    seen[3] = "initialized";
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "1 -32600",   // before initialize
                        "10 -32600",  // the notification alone initializes nothing
                        R"({"id":2,"jsonrpc":"2.0","result":{}})",  // ping is always answered
                        "initialized",
                        "null -32700",                              // not JSON
                        "99 -32700",                                // longer than the limit, skipped
                        "null -32600",                              // an id that is an object
                        "null -32600",                              // a null id, which MCP forbids
                        "9 -32700",                                 // nested far too deep
                        "3 -32601",
                        "4 -32602",
                        "5 -32602",
                        "6 -32602",
                        "7 -32002",                                 // no such resource
                        "null -32600",  // a batch, which this version does not speak
                        "null -32600",
                        R"({"id":"last","jsonrpc":"2.0","result":{}})"}));
}

}  // namespace
}  // namespace kiv
