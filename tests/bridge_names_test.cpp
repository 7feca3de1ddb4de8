// The names a bridge may go by, and the server URLs it shows (never a secret in them).

#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"

namespace kiv {
namespace {

struct UrlCase {
    const char* name;
    const char* url;
    const char* shown;
};

class BridgeUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BridgeUrl, HidesSecrets) {
    EXPECT_EQ(shown_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeUrl,
    ::testing::Values(UrlCase{"Plain", "nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
                      UrlCase{"UserAndPassword", "nats://ann:s3cret@nats.lan:4222", "nats://***@nats.lan:4222"},
                      UrlCase{"Token", "nats://t0ken@nats.lan:4222", "nats://***@nats.lan:4222"},
                      UrlCase{"List", "nats://a:1@x:1,nats://y:2", "nats://***@x:1,nats://y:2"},
                      UrlCase{"NoScheme", "ann:pw@x:4222", "***@x:4222"},
                      UrlCase{"SlashInPassword", "nats://laptop:se/cret@x:4222", "nats://***@x:4222"},
                      UrlCase{"AtInPassword", "nats://ann:ss@ss@x:4222", "nats://***@x:4222"},
                      UrlCase{"CommaInPassword", "nats://ann:a,b@x:1,tls://c:d,e@y:2", "nats://***@x:1,tls://***@y:2"},
                      UrlCase{"EncodedAtInPassword", "nats://ann:p%40ss@x:4222", "nats://***@x:4222"},
                      UrlCase{"ListWithoutSecrets", "nats://x:1,nats://y:2", "nats://x:1,nats://y:2"}),
    testing::CaseName());

TEST(BridgeHostName, FollowsTheSubjectTokenRule) {
    for (const char* good : {"laptop", "gpu-box", "build_01", "A"}) EXPECT_TRUE(is_bridge_host_name(good)) << good;
    for (const char* bad : {"", "gpu.box", "a b", "x*", "x>", "caf\xC3\xA9"}) EXPECT_FALSE(is_bridge_host_name(bad)) << bad;
    EXPECT_FALSE(is_bridge_host_name(std::string(65, 'a')));
    EXPECT_TRUE(is_bridge_host_name(default_bridge_host())) << default_bridge_host();
}

#ifdef _WIN32
class BridgeOnWindows : public testing::HomeTest {};

TEST_F(BridgeOnWindows, SaysItCannotRun) {
    for (const bool check : {true, false}) {
        std::vector<std::string> args{"bridge", "--nats", "nats://127.0.0.1:4222", "--host", "desk"};
        if (check) args.push_back("--check");
        const auto run = testing::run_owl(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("this build of kiv has no NATS client: owl bridge runs on Linux"), std::string::npos) << run.err;
    }
    // Without a bridge, another machine's agent cannot be reached from here.
    const auto sent = testing::run_owl({"send", "scout@gpu-box", "hello"});
    EXPECT_EQ(sent.status, 2);
    EXPECT_NE(sent.err.find("no bridge runs for this home"), std::string::npos) << sent.err;
}
#endif

}  // namespace
}  // namespace kiv
