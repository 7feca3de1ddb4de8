// Waiting for the next message, as a script or an agent does: `owl inbox --wait` (an agent whose
// messages wait in its spool) and `owl listen --once` (hold the perch for one message), with the
// message arriving before the wait, during it, or never.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::run_owl;
using Json = nlohmann::json;

enum class Arrival { Before, During, Never };

struct WaitCase {
    const char* name;
    std::vector<std::string> args;  // the command, waiting for scout's next message
    std::string waiting_line;       // what it says on standard error once it waits
    Arrival arrival;
};

class OwlWait : public testing::HomeTest, public ::testing::WithParamInterface<WaitCase> {};
class OwlWaitEdges : public testing::HomeTest {};

// Before: two messages wait already; the one taken is printed and the other still waits. During: the
// message is sent once the command waits. Never: the time runs out: exit 1, nothing on standard output.
TEST_P(OwlWait, TakesTheNextMessageOrEndsWithNothing) {
    const WaitCase& c = GetParam();
    fs::create_directories(owlery() / "scout");
    if (c.arrival == Arrival::Before) {
        ASSERT_TRUE(insert_message(owlery() / "scout", "boss", "first"));
        ASSERT_TRUE(insert_message(owlery() / "scout", "boss", "second"));
    }
    std::vector<std::string> args = c.args;
    if (c.arrival == Arrival::Never) args.back() = "1";  // the time limit, seconds
    BackgroundProcess waiter(testing::owl_program(), args);
    if (c.arrival == Arrival::During) {
        ASSERT_TRUE(waiter.wait_for_err(c.waiting_line, 60s)) << waiter.err();
        const auto sent = run_owl({"send", "scout", "first", "--from", "boss"});
        EXPECT_EQ(sent.status, 0) << sent.err;
    }
    const auto status = waiter.wait_for_exit(120s);
    ASSERT_TRUE(status) << "still waiting: " << waiter.err();
    if (c.arrival == Arrival::Never) {
        EXPECT_EQ(*status, 1) << waiter.err();
        EXPECT_EQ(waiter.out(), "");
        return;
    }
    EXPECT_EQ(*status, 0) << waiter.err();
    const std::string out = waiter.out();
    ASSERT_FALSE(out.empty()) << waiter.err();
    const Json first = Json::parse(out.substr(0, out.find('\n')));
    EXPECT_EQ(first["from"], "boss");
    EXPECT_EQ(first["body"], "first");
    // inbox shows every message waiting (here both); listen --once takes one and leaves the rest.
    const bool one_only = c.args.front() == "listen";
    const std::int64_t left = c.arrival == Arrival::Before && one_only ? 1 : 0;
    EXPECT_EQ(pending_count(owlery() / "scout"), left);
    const bool shows_second = out.find("\"second\"") != std::string::npos;
    EXPECT_EQ(shows_second, !one_only && c.arrival == Arrival::Before) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OwlWait,
    ::testing::Values(
        WaitCase{"InboxBefore", {"inbox", "scout", "--json", "--wait", "600"}, "waiting for a message for scout", Arrival::Before},
        WaitCase{"InboxDuring", {"inbox", "scout", "--json", "--wait", "600"}, "waiting for a message for scout", Arrival::During},
        WaitCase{"InboxNever", {"inbox", "scout", "--json", "--wait", "600"}, "waiting for a message for scout", Arrival::Never},
        WaitCase{"ListenOnceBefore", {"listen", "scout", "--json", "--once", "--timeout", "600"}, "listening as scout", Arrival::Before},
        WaitCase{"ListenOnceDuring", {"listen", "scout", "--json", "--once", "--timeout", "600"}, "listening as scout", Arrival::During},
        WaitCase{"ListenOnceNever", {"listen", "scout", "--json", "--once", "--timeout", "600"}, "listening as scout", Arrival::Never}),
    [](const ::testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

// The perch is released once the one message is taken: a message sent after it waits in the spool.
TEST_F(OwlWaitEdges, ListenOnceReleasesThePerchAfterItsMessage) {
    BackgroundProcess listener(testing::owl_program(), {"listen", "scout", "--once"});
    ASSERT_TRUE(listener.wait_for_err("listening as scout", 60s)) << listener.err();
    EXPECT_EQ(run_owl({"send", "scout", "one", "--from", "boss"}).status, 0);
    ASSERT_EQ(listener.wait_for_exit(120s), 0) << listener.err();
    const auto later = run_owl({"send", "scout", "two", "--from", "boss", "--json"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_NE(later.out.find("\"queued\":true"), std::string::npos) << later.out;
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "ready"));
}

// Two readers wait, one message comes: one of them shows it, the other waits on and shows the next.
TEST_F(OwlWaitEdges, EachMessageGoesToOneOfTwoWaitingInboxes) {
    fs::create_directories(owlery() / "scout");
    std::vector<std::unique_ptr<BackgroundProcess>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(std::make_unique<BackgroundProcess>(
            testing::owl_program(), std::vector<std::string>{"inbox", "scout", "--json", "--wait", "600"}));
    }
    for (auto& waiter : waiters) ASSERT_TRUE(waiter->wait_for_err("waiting for a message for scout", 60s)) << waiter->err();
    ASSERT_EQ(run_owl({"send", "scout", "one", "--from", "boss"}).status, 0);
    // Whichever ends first showed the message; the other still waits.
    std::optional<std::size_t> ended;
    for (const auto deadline = std::chrono::steady_clock::now() + 120s; !ended && std::chrono::steady_clock::now() < deadline;) {
        for (std::size_t i = 0; i < waiters.size() && !ended; ++i) {
            if (waiters[i]->wait_for_exit(50ms)) ended = i;
        }
    }
    ASSERT_TRUE(ended) << "neither reader ended";
    const std::size_t first = *ended;
    EXPECT_EQ(waiters[first]->wait_for_exit(0ms), 0) << waiters[first]->err();
    EXPECT_FALSE(waiters[1 - first]->wait_for_exit(1s)) << "the other reader ended with nothing: " << waiters[1 - first]->out();
    ASSERT_EQ(run_owl({"send", "scout", "two", "--from", "boss"}).status, 0);
    EXPECT_EQ(waiters[1 - first]->wait_for_exit(120s), 0) << waiters[1 - first]->err();
    const std::vector<std::string> bodies{Json::parse(waiters[first]->out())["body"], Json::parse(waiters[1 - first]->out())["body"]};
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));
}

TEST_F(OwlWaitEdges, WaitOptionsAreCheckedBeforeAnythingWaits) {
    fs::create_directories(owlery() / "scout");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"inbox", "scout", "--wait", "0"}, {"inbox", "scout", "--wait", "-3"},
          {"listen", "scout", "--timeout", "5"}, {"listen", "scout", "--once", "--timeout", "0"}}) {
        const auto run = run_owl(args);
        EXPECT_EQ(run.status, 2) << args[0] << " " << args.back();
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace kiv
