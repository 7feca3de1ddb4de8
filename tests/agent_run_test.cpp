#include "kiv/agent_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/send.h"
#include "mcp/mcp_session.h"
#include "store/liveness.h"
#include "support/home_fixture.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class AgentRun : public testing::HomeTest {};

// What `owl listen --once` is made of: the perch held, one message taken, the perch released.
TEST_F(AgentRun, OnceTakesOneMessageAndReleasesThePerch) {
    std::promise<void> held;
    std::vector<std::string> taken;
    AgentRunOptions options;
    options.hold.id = "scout";
    options.once = true;
    options.listen.withdraw_grace = 100ms;  // no sender looks its address up as it ends
    options.held = [&](const PerchHold&) { held.set_value(); };
    options.sink = [&](const ReceivedMessage& message, const std::function<bool()>&) {
        taken.push_back(message.body);
        return SinkAnswer(true);
    };
    std::atomic<bool> give_up{false};
    options.should_stop = [&] { return give_up.load(); };  // only if the message never comes
    auto run = std::async(std::launch::async, [&] { return run_agent(options); });
    ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready);
    const auto sent = send_message("scout", "boss", "one");
    ASSERT_TRUE(sent) << sent.error().message;
    if (run.wait_for(60s) != std::future_status::ready) give_up = true;
    const auto outcome = run.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->took_one);
    EXPECT_FALSE(outcome->timed_out);
    EXPECT_EQ(outcome->id, "scout");
    EXPECT_EQ(taken, std::vector<std::string>{"one"});
    EXPECT_FALSE(perch_is_live(owlery() / "scout"));
}

TEST_F(AgentRun, OnceEndsWhenNoMessageComesInTime) {
    AgentRunOptions options;
    options.hold.id = "scout";
    options.once = true;
    options.listen.withdraw_grace = 100ms;  // no sender looks its address up as it ends
    options.timeout = 100ms;
    options.sink = [](const ReceivedMessage&, const std::function<bool()>&) { return SinkAnswer(true); };
    const auto outcome = run_agent(options);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->took_one);
    EXPECT_TRUE(outcome->timed_out);
    EXPECT_EQ(outcome->end, ListenEnd::Stopped);
    EXPECT_FALSE(perch_is_live(owlery() / "scout"));
}

TEST_F(AgentRun, APerchHeldElsewhereIsTheRunsError) {
    auto other = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(other) << other.error().message;
    AgentRunOptions options;
    options.hold.id = "scout";
    options.sink = [](const ReceivedMessage&, const std::function<bool()>&) { return SinkAnswer(true); };
    const auto outcome = run_agent(options);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("scout"), std::string::npos) << outcome.error().message;
}

// What `owl mcp --no-hold` is made of: each line of the input answered on the output, the session
// over once its input ends.
TEST_F(AgentRun, AnMcpSessionAnswersEachLineAndEndsWithItsInput) {
    std::istringstream input(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n");
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    McpSessionOptions options;
    options.server.id = "scout";
    options.write_line = [&](std::string_view line, const std::function<bool()>&) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
        return OutputResult::Written;
    };
    options.report = [](const std::string&) {};
    const McpSessionEnd end = run_mcp_session(options, input);
    EXPECT_FALSE(end.failed);
    EXPECT_FALSE(end.output_failed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("id":1)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("name":"send")"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("\n"));
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n";

// What `owl mcp --id scout` is made of: the perch held while the session answers, released after.
TEST_F(AgentRun, AnMcpAgentHoldsItsPerchWhileItServesAndReleasesIt) {
    std::istringstream input{std::string(kInitialize)};
    std::vector<bool> live_when_answered;
    McpSessionOptions options;
    options.write_line = [&](std::string_view, const std::function<bool()>&) {
        live_when_answered.push_back(perch_is_live(owlery() / "scout"));
        return OutputResult::Written;
    };
    options.report = [](const std::string&) {};
    const auto end = run_mcp_agent(options, McpPerch{.hold = {.id = "scout", .state = AgentState::Live}}, input);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_FALSE(end->failed);
    EXPECT_EQ(end->id, "scout");
    EXPECT_EQ(live_when_answered, std::vector<bool>{true});
    EXPECT_FALSE(perch_is_live(owlery() / "scout"));
}

TEST_F(AgentRun, APerchHeldElsewhereIsTheMcpAgentsErrorAndNothingIsRead) {
    auto other = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(other) << other.error().message;
    std::istringstream input{std::string(kInitialize)};
    bool written = false;
    McpSessionOptions options;
    options.write_line = [&](std::string_view, const std::function<bool()>&) {
        written = true;
        return OutputResult::Written;
    };
    options.report = [](const std::string&) {};
    const auto end = run_mcp_agent(options, McpPerch{.hold = {.id = "scout"}}, input);
    ASSERT_FALSE(end);
    EXPECT_NE(end.error().message.find("scout"), std::string::npos) << end.error().message;
    EXPECT_FALSE(written);
    EXPECT_EQ(input.tellg(), 0);
}

}  // namespace
}  // namespace kiv
