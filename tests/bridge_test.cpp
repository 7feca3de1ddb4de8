// The bridge's check against a real nats-server on loopback: with and without JetStream, stopped, a
// name already taken.

#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <memory>
#include <string>

#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/owl_run.h"

namespace kiv {
namespace {

using testing::NatsServer;
using testing::run_owl;

// The same facts are checked twice, through check_bridge and through the owl command, so the
// result's fields, the exit status and the exact printed text have to agree.
TEST(BridgeCheck, AServerWithJetStreamAndAFreeNameIsReady) {
    NatsServer server;
    const auto checked = check_bridge({.url = server.url()}, "laptop");
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_TRUE(checked->reachable);
    EXPECT_TRUE(checked->jetstream);
    EXPECT_TRUE(checked->name_free);
    EXPECT_EQ(checked->problem, "");

    const auto run = run_owl({"bridge", "--check", "--nats", server.url(), "--host", "laptop"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "nats: reachable at " + server.url() + "\njetstream: enabled\nhost name laptop: free\n");
}

TEST(BridgeCheck, SaysWhatIsMissing) {
    NatsServer without_jetstream(false);
    const auto plain = check_bridge({.url = without_jetstream.url()}, "laptop");
    // A server without JetStream is still a successful check: the finding is told in problem, and
    // the error side stays unused.
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->reachable);
    EXPECT_FALSE(plain->jetstream);
    EXPECT_NE(plain->problem.find("JetStream is not enabled"), std::string::npos) << plain->problem;

    // The URL outlives the server, which ends with the inner scope, so what is checked next is an
    // address that has just stopped answering.
    std::string gone_url;
    {
        NatsServer gone;
        gone_url = gone.url();
    }
    // A password in the URL is never shown.
    const std::string with_secret = "nats://bridge:hunter2@" + gone_url.substr(7);
    const auto unreachable = check_bridge({.url = with_secret}, "laptop");
    ASSERT_TRUE(unreachable);
    EXPECT_FALSE(unreachable->reachable);
    EXPECT_EQ(unreachable->problem.find("hunter2"), std::string::npos) << unreachable->problem;
    const auto run = run_owl({"bridge", "--check", "--nats", with_secret, "--host", "laptop"});
    EXPECT_EQ(run.status, 1);
    // Both streams are searched together, since the password could slip out through either one.
    EXPECT_EQ((run.out + run.err).find("hunter2"), std::string::npos) << run.out << run.err;
    // The three stars stand for the whole of bridge:hunter2, user name included.
    EXPECT_NE(run.out.find("not reachable at nats://***@"), std::string::npos) << run.out;
}

TEST(BridgeCheck, ANameABridgeGoesByIsTaken) {
    NatsServer server;
    {
        // What a running bridge keeps fresh: its name's key in the hosts bucket.
        const testing::NatsClient client(server.url());
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = "kiv_hosts";
        kvStore* hosts = nullptr;
        ASSERT_EQ(js_CreateKeyValue(&hosts, client.js(), &config), NATS_OK);
        std::uint64_t revision = 0;
        // The value is an empty object, so the key's presence alone has to make the name taken.
        ASSERT_EQ(kvStore_PutString(&revision, hosts, "gpu-box", "{}"), NATS_OK);
        // The store was made from the client's JetStream context, so it is released before the
        // client goes at the end of the scope.
        kvStore_Destroy(hosts);
    }
    const auto taken = check_bridge({.url = server.url()}, "gpu-box");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->name_free);
    EXPECT_NE(taken->problem.find("a bridge goes by gpu-box already"), std::string::npos) << taken->problem;
    // A second name against the same bucket shows that the key decides, not the mere existence of
    // the bucket.
    const auto other = check_bridge({.url = server.url()}, "laptop");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->name_free);
}

TEST(BridgeCheck, AnInvalidHostNameIsAUsageError) {
    // Status 2 sets this apart from the 1 given for an unreachable server. A dot separates tokens
    // in a NATS subject, so a host name holding one could not be a single token.
    const auto run = run_owl({"bridge", "--check", "--nats", "nats://127.0.0.1:1", "--host", "gpu.box"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("invalid host name 'gpu.box'"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kiv
