// A bridge's name is owned, not only looked at: a start that is refused the name leaves it and its
// messages to the home that holds it, two homes take a name in turn, and a bridge suspended past its
// presence's time to live, whose name another home took meanwhile, steps down rather than take that
// home's messages. Against a real nats-server; the bridges in this process but for the suspended one.

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/bridge_run.h"

#include <nlohmann/json.hpp>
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
using testing::TempDir;

class NameOwnership : public ::testing::Test {
protected:
    NatsServer server_;
    TempDir first_;   // a home
    TempDir second_;  // another home
    TempDir sender_;  // a third, whose bridge sends to the name

    std::unique_ptr<BridgeThread> start(const TempDir& home, const std::string& host) {
        BridgeLimits limits{.publish = 2s, .receipt = 2s, .ping_interval = 1s, .pings_out = 2, .reconnect_wait = 200ms};
        return std::make_unique<BridgeThread>(
            BridgeRunOptions{.home = Home{.root = home.path()}, .server = {.url = server_.url()}, .host = host, .limits = limits});
    }
    std::unique_ptr<BridgeThread> join(const TempDir& home, const std::string& host) {
        auto bridge = start(home, host);
        EXPECT_TRUE(bridge->wait_joined()) << bridge->said();
        return bridge;
    }

    std::unique_ptr<BackgroundProcess> listener(const TempDir& home, const std::string& id) {
        return testing::listen_in(home.path(), id);
    }

    testing::OwlRun send_from_sender(const std::string& target, const std::string& body) {
        return testing::run_owl_in(sender_.path(), {"send", target, body, "--from", "boss"});
    }

    // The revision of the name's entry in the presence bucket; 0 when there is none.
    std::uint64_t entry_revision(const std::string& host) {
        const testing::NatsClient client(server_.url());
        kvStore* bucket = nullptr;
        if (js_KeyValue(&bucket, client.js(), BRIDGE_HOSTS_BUCKET) != NATS_OK) return 0;
        kvEntry* entry = nullptr;
        const std::uint64_t revision = kvStore_Get(&entry, bucket, host.c_str()) == NATS_OK ? kvEntry_Revision(entry) : 0;
        kvEntry_Destroy(entry);
        kvStore_Destroy(bucket);
        return revision;
    }
};

TEST_F(NameOwnership, ARefusedStartLeavesTheNameAndItsMessagesToItsOwner) {
    auto scout = listener(first_, "scout");
    auto other_scout = listener(second_, "scout");
    auto owner = join(first_, "box");
    auto sender = join(sender_, "desk");
    const std::uint64_t held = entry_revision("box");
    ASSERT_NE(held, 0u);

    auto refused = start(second_, "box");
    const auto ended = refused->wait_for_end();
    ASSERT_TRUE(ended.has_value()) << refused->said();
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().code, ErrorCode::PerchHeld);
    EXPECT_EQ(ended->error().message, "a bridge of another home goes by box already (choose another name with --host)");
    // Its way out deleted nothing: the owner's entry is the one it wrote.
    EXPECT_EQ(entry_revision("box"), held);
    for (int n = 0; n < 5; ++n) {
        const auto sent = send_from_sender("scout@box", "message " + std::to_string(n));
        EXPECT_EQ(sent.out, "sent to scout@box\n") << sent.err;
    }
    ASSERT_TRUE(scout->wait_for_out_lines(5)) << scout->err();
    EXPECT_EQ(other_scout->out(), "");
}

TEST_F(NameOwnership, TwoHomesTakeANameInTurn) {
    auto first = join(first_, "box");
    auto second = start(second_, "box");
    ASSERT_TRUE(second->wait_for_end().has_value());
    ASSERT_TRUE(first->stop());  // withdrawn: the name is free
    EXPECT_EQ(entry_revision("box"), 0u);
    second = join(second_, "box");
    first = start(first_, "box");
    const auto refused = first->wait_for_end();
    ASSERT_TRUE(refused.has_value()) << first->said();
    EXPECT_FALSE(*refused);
    ASSERT_TRUE(second->stop());
    first = join(first_, "box");
}

// The presence bucket as an administrator may make it, with a time to live of 2 s instead of the
// bridges' 30 s: a bridge writes its entry every third of it and holds its name for half of it.
void make_short_lived_presence(const std::string& url) {
    const testing::NatsClient client(url);
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = BRIDGE_HOSTS_BUCKET;
    config.History = 1;
    config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(2s).count();
    config.StorageType = js_FileStorage;
    kvStore* hosts = nullptr;
    ASSERT_EQ(js_CreateKeyValue(&hosts, client.js(), &config), NATS_OK);
    kvStore_Destroy(hosts);
}

TEST_F(NameOwnership, ABridgeSuspendedPastItsPresenceStepsDownWhenAnotherHomeTookItsName) {
    make_short_lived_presence(server_.url());
    auto first_scout = listener(first_, "scout");
    auto second_scout = listener(second_, "scout");
    auto sender = join(sender_, "desk");
    const auto suspended = testing::in_home(first_.path(), [&] {
        return std::make_unique<BackgroundProcess>(testing::owl_program(), std::vector<std::string>{"bridge", "--nats", server_.url(), "--host", "box"});
    });
    ASSERT_TRUE(suspended->wait_for_err("bridge: box joined through")) << suspended->err();
    suspended->signal(SIGSTOP);  // a laptop closed: its entry runs out
    const auto gone_by = std::chrono::steady_clock::now() + 30s;
    while (entry_revision("box") != 0 && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(200ms);
    ASSERT_EQ(entry_revision("box"), 0u);
    auto second = join(second_, "box");
    EXPECT_EQ(send_from_sender("scout@box", "for the home that has the name").out, "sent to scout@box\n");

    suspended->signal(SIGCONT);  // the laptop opened again

    EXPECT_EQ(suspended->wait_for_exit(30s), 2) << suspended->err();
    EXPECT_NE(suspended->err().find("owl: another home's bridge goes by box now (it took the name while this one was away): "
                                    "this bridge stepped down\n"),
              std::string::npos)
        << suspended->err();
    // The name and what comes for it stay with the home that took it.
    EXPECT_NE(entry_revision("box"), 0u);
    EXPECT_EQ(send_from_sender("scout@box", "and this too").out, "sent to scout@box\n");
    ASSERT_TRUE(second_scout->wait_for_out_lines(2)) << second_scout->err();
    EXPECT_EQ(first_scout->out(), "");
}

// A machine's agents as another machine lists them follow what happens there: an agent that starts,
// and one that stops, show at the next look of the bridge (every 250 ms), not at the next heartbeat
// of its entry (here a third of 10 minutes).
TEST_F(NameOwnership, AnAgentThatComesOrGoesShowsOnTheOtherMachineAtOnce) {
    {
        const testing::NatsClient admin(server_.url());
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = BRIDGE_HOSTS_BUCKET;
        config.History = 1;
        config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::minutes(10)).count();
        config.StorageType = js_FileStorage;
        kvStore* hosts = nullptr;
        ASSERT_EQ(js_CreateKeyValue(&hosts, admin.js(), &config), NATS_OK);
        kvStore_Destroy(hosts);
    }
    auto box = join(first_, "box");
    auto desk = join(sender_, "desk");
    const auto agents_of_box = [&] {
        const auto listed = testing::run_owl_in(sender_.path(), {"list", "--hosts", "--json"});
        std::vector<std::string> ids;
        const auto hosts = nlohmann::json::parse(listed.out, nullptr, false);
        if (!hosts.is_object()) return ids;
        for (const auto& host : hosts["hosts"]) {
            if (host["host"] != "box") continue;
            for (const auto& agent : host["agents"]) ids.push_back(agent["id"].get<std::string>());
        }
        return ids;
    };
    const auto shows = [&](const std::vector<std::string>& expected) {
        const auto by = std::chrono::steady_clock::now() + 30s;
        while (agents_of_box() != expected && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(100ms);
        return agents_of_box() == expected;
    };
    EXPECT_TRUE(shows({}));
    auto scout = listener(first_, "scout");
    EXPECT_TRUE(shows({"scout"})) << box->said();
    scout->signal(SIGINT);
    EXPECT_EQ(scout->wait_for_exit(30s), 0) << scout->err();
    EXPECT_TRUE(shows({})) << box->said();
}

}  // namespace
}  // namespace kiv
