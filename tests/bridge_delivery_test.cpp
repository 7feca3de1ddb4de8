// One hung agent delays only its own messages: the receiving bridge delivers to different agents at
// once and to each in order. A real nats-server and two homes; the bridges in this process.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_run.h"
#include "support/background_process.h"
#include "support/bridge_thread.h"
#include "support/json_lines.h"
#include "support/nats_server.h"
#include "support/owl_in_home.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"
#include "support/sqlite_probe.h"
#include "support/stopped_listener.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::BridgeThread;
using testing::NatsServer;
using testing::TempDir;

class HungAndHealthy : public ::testing::Test {
protected:
    NatsServer server_;
    TempDir alpha_;
    TempDir beta_;

    BridgeRunOptions options(const TempDir& home, const std::string& host) {
        return {.home = Home{.root = home.path()},
                .server = {.url = server_.url()},
                .host = host,
                .limits = {.publish = 2s, .receipt = 1s, .ping_interval = 1s, .pings_out = 2, .reconnect_wait = 200ms}};
    }
    std::unique_ptr<BackgroundProcess> listener(const std::string& id) { return testing::listen_in(beta_.path(), id); }
    testing::OwlRun send(const std::string& target, const std::string& body) {
        return testing::run_owl_in(alpha_.path(), {"send", target, body, "--from", "alice"});
    }
};

TEST_F(HungAndHealthy, AHungAgentDelaysOnlyItsOwnMessages) {
    auto hung = listener("sleepy");
    auto healthy = listener("healthy");
    const auto spool = beta_.path() / "owlery" / "sleepy" / "spool.db";
    testing::stop_holding_no_lock(*hung, spool);  // its connections are taken by the system, and never answered
    // Each message for it waits 2 s for an acknowledgement, then goes to its spool.
    BridgeRunOptions receiving = options(beta_, "beta");
    receiving.home.limits.acknowledgement = 2s;
    BridgeThread beta(receiving);
    ASSERT_TRUE(beta.wait_joined()) << beta.said();
    BridgeThread alpha(options(alpha_, "alpha"));
    ASSERT_TRUE(alpha.wait_joined()) << alpha.said();
    constexpr int kForTheHung = 5;
    for (int n = 0; n < kForTheHung; ++n) {
        // Its bridge has no receipt for it within 1 s: the message waits in NATS for it, as far as
        // the sender knows.
        const auto queued = send("sleepy@beta", "m" + std::to_string(n));
        EXPECT_EQ(queued.out, "queued for sleepy@beta (waiting in NATS for beta)\n") << queued.err;
    }
    // The healthy agent's message does not wait behind the 10 s the hung one's take.
    const auto sent = send("healthy@beta", "right away");
    EXPECT_EQ(sent.out, "sent to healthy@beta\n") << sent.err << beta.said();
    ASSERT_TRUE(healthy->wait_for_out_lines(1, 10s)) << healthy->err();
    EXPECT_EQ(testing::json_lines(healthy->out())[0]["body"], "right away");
    // The hung agent's messages went to its spool one after the other, in the order sent.
    const auto bodies = testing::rows_once_there(spool, "SELECT body FROM messages ORDER BY id", kForTheHung, 60s);
    EXPECT_EQ(bodies, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"})) << beta.said();
    hung->kill();
}

}  // namespace
}  // namespace kiv
