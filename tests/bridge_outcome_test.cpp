// What a send to another machine answers, and that the answer is true: a machine that never joined,
// one that withdrew, a message whose storing the server did not confirm (the server stopped where it
// was, as across a partition), and a sender's retry, stored once. The bridges run in this process
// with short time limits; the senders are owl.

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_message.h"
#include "bridge/bridge_run.h"
#include "kiv/send.h"
#include "support/background_process.h"
#include "support/bridge_thread.h"
#include "support/json_lines.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/owl_in_home.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::BridgeThread;
using testing::NatsServer;
using testing::OwlRun;
using testing::TempDir;

// Limits short enough for a test, but for a receipt, waited for so long that an answer that waited
// for one would come too late for owl (15 s): an answer that comes is one given at once.
BridgeLimits at_once_limits() {
    return {.publish = 1s, .receipt = 10min, .ping_interval = 200ms, .pings_out = 2, .reconnect_wait = 200ms};
}

class SendOutcomes : public ::testing::Test {
protected:
    NatsServer server_;
    TempDir alpha_;
    TempDir beta_;

    std::unique_ptr<BridgeThread> bridge(const TempDir& home, const std::string& host, BridgeLimits limits = at_once_limits()) {
        auto running = std::make_unique<BridgeThread>(
            BridgeRunOptions{.home = Home{.root = home.path()}, .server = {.url = server_.url()}, .host = host, .limits = limits});
        EXPECT_TRUE(running->wait_joined()) << running->said();
        return running;
    }

    OwlRun owl(const TempDir& home, const std::vector<std::string>& args) { return testing::run_owl_in(home.path(), args); }

    std::unique_ptr<BackgroundProcess> listener(const TempDir& home, const std::string& id) {
        return testing::listen_in(home.path(), id);
    }

    // How many messages the stream holds now.
    std::uint64_t stored() { return testing::stream_messages(server_.url(), BRIDGE_STREAM); }
};

TEST_F(SendOutcomes, AMachineThatNeverJoinedIsRefusedAtOnceNamingThoseThatHave) {
    auto alpha = bridge(alpha_, "alpha");
    auto beta = bridge(beta_, "beta");
    const auto typo = owl(alpha_, {"send", "scout@never-existed", "anyone there?"});
    EXPECT_EQ(typo.status, 1);
    EXPECT_EQ(typo.out, "");
    EXPECT_EQ(typo.err, "no machine named never-existed has joined; joined: alpha, beta\n");
    const auto as_json = owl(alpha_, {"send", "scout@never-existed", "anyone there?", "--json"});
    EXPECT_EQ(as_json.status, 1);
    EXPECT_EQ(as_json.out, R"({"target":"scout@never-existed","status":"no_perch","queued":false})" "\n");
    // The library's callers (the MCP tool among them) have the machines that joined.
    const auto sent = send_message(Home{.root = alpha_.path()}, "scout@never-existed", "alice", "anyone there?");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->outcome.status, SendStatus::NoPerch);
    EXPECT_EQ(sent->joined_hosts, (std::vector<std::string>{"alpha", "beta"}));
    // Nothing was published: nothing waits for a machine that will never take it.
    EXPECT_EQ(stored(), 0u);
}

TEST_F(SendOutcomes, AMachineThatWithdrewIsQueuedAtOnceInNatsAndGetsItOnItsReturn) {
    auto scout = listener(beta_, "scout");
    auto alpha = bridge(alpha_, "alpha");
    {
        auto beta = bridge(beta_, "beta");
        ASSERT_TRUE(beta->stop());
    }
    const auto queued = owl(alpha_, {"send", "scout@beta", "while you were out", "--from", "alice"});
    EXPECT_EQ(queued.status, 0) << queued.err;
    EXPECT_EQ(queued.out, "queued for scout@beta (waiting in NATS for beta)\n");
    const auto as_json = owl(alpha_, {"send", "scout@beta", "and this too", "--from", "alice", "--json"});
    EXPECT_EQ(as_json.out, R"({"target":"scout@beta","status":"queued","queued":true})" "\n") << as_json.err;
    auto beta = bridge(beta_, "beta");
    ASSERT_TRUE(scout->wait_for_out_lines(2)) << scout->err() << beta->said();
    const auto received = testing::json_lines(scout->out());
    EXPECT_EQ(received[0]["body"], "while you were out");
    EXPECT_EQ(received[1]["body"], "and this too");
}

// The server stopped where it is: the message leaves the sending bridge, and no confirmation comes.
// Neither sent nor refused, the send says it may arrive (exit 3); the client's pings notice the
// connection carries nothing; the message sent again with the id it printed, once the server is back,
// is stored once.
TEST_F(SendOutcomes, AMessageTheServerDidNotConfirmMayArriveAndItsRetryIsStoredOnce) {
    auto scout = listener(beta_, "scout");
    // Pings far apart enough that the message has left, and gone unconfirmed, before they find the
    // connection lost (4 to 6 s after the server stops).
    BridgeLimits limits = at_once_limits();
    limits.receipt = 5s;
    limits.ping_interval = 2s;
    auto alpha = bridge(alpha_, "alpha", limits);
    auto beta = bridge(beta_, "beta", limits);
    server_.suspend();
    const auto cut = owl(alpha_, {"send", "scout@beta", "across the partition", "--from", "alice"});
    EXPECT_TRUE(alpha->wait_for("nats: disconnected")) << alpha->said();
    server_.resume();
    EXPECT_EQ(cut.status, 3) << cut.out << cut.err;
    EXPECT_EQ(cut.out, "");
    const std::string said = "may arrive at scout@beta: the NATS server did not confirm storing it (its message id: ";
    ASSERT_TRUE(cut.err.starts_with(said)) << cut.err;
    const std::string id = cut.err.substr(said.size(), 32);
    EXPECT_EQ(cut.err, said + id + "; sent again with that id within 2 minutes, it is stored once)\n");
    // Sent again with that id until the bridges are back: stored once whichever of the two copies NATS kept.
    std::string again;
    for (int attempt = 0; attempt < 60; ++attempt) {
        const auto retry = owl(alpha_, {"send", "scout@beta", "across the partition", "--from", "alice", "--message-id", id});
        if (retry.status == 0) {
            again = retry.out;
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(again == "sent to scout@beta\n" || again.starts_with("queued for scout@beta (stored in NATS already")) << again;
    ASSERT_TRUE(scout->wait_for_out_lines(1)) << scout->err() << beta->said();
    std::this_thread::sleep_for(1s);  // a second copy, were there one, would be handed over by now
    const auto received = testing::json_lines(scout->out());
    ASSERT_EQ(received.size(), 1u) << scout->out();
    EXPECT_EQ(received[0]["body"], "across the partition");
}

// A message of an id NATS stored within its window is kept once, whichever text comes with the id
// again; the same text sent twice without one is two messages, as an agent that says "yes" twice means.
TEST_F(SendOutcomes, AMessageIdSentTwiceWithinTheWindowIsStoredOnce) {
    auto alpha = bridge(alpha_, "alpha");
    {
        auto beta = bridge(beta_, "beta");
        ASSERT_TRUE(beta->stop());
    }
    const std::string waiting = "queued for scout@beta (waiting in NATS for beta)\n";
    EXPECT_EQ(owl(alpha_, {"send", "scout@beta", "yes", "--from", "alice"}).out, waiting);
    EXPECT_EQ(owl(alpha_, {"send", "scout@beta", "yes", "--from", "alice"}).out, waiting);
    EXPECT_EQ(owl(alpha_, {"send", "scout@beta", "once", "--from", "alice", "--message-id", "retry-7"}).out, waiting);
    const auto twice = owl(alpha_, {"send", "scout@beta", "once", "--from", "alice", "--message-id", "retry-7"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.out,
              "queued for scout@beta (stored in NATS already: a message of this id went to beta within the last 2 minutes, "
              "and is kept once)\n");
    const auto refused = owl(alpha_, {"send", "scout@beta", "once", "--message-id", "no spaces"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "owl: a message id is 1 to 64 ASCII letters, digits, '-' and '_'\n");
    EXPECT_EQ(stored(), 3u);
}

}  // namespace
}  // namespace kiv
