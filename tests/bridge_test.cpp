// The bridge's check against a real nats-server on loopback: with and without JetStream, stopped, a
// name already taken.

#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <fstream>
#include <memory>
#include <vector>
#include <string>

#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/owl_run.h"
#include "support/case_name.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "platform/path_text.h"

namespace kiv {
namespace {

using testing::NatsServer;
using testing::run_owl;
using testing::TempDir;

// Runs the same check twice, once through check_bridge, whose result is read field by field, and
// once through the owl command, whose exit status and three lines of output are compared whole.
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

// Missing JetStream and an unreachable server are findings, not errors: check_bridge still returns
// a result, and the reason is in its `problem`.
TEST(BridgeCheck, SaysWhatIsMissing) {
    // The false starts the server without JetStream, so it can be reached but offers neither
    // streams nor buckets.
    NatsServer without_jetstream(false);
    const auto plain = check_bridge({.url = without_jetstream.url()}, "laptop");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->reachable);
    EXPECT_FALSE(plain->jetstream);
    EXPECT_NE(plain->problem.find("JetStream is not enabled"), std::string::npos) << plain->problem;

    std::string gone_url;
    {
        // This server lives only for the block, so the URL copied out of it names a port that did
        // answer and no longer does.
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
    // 1 means the check ran and found a problem; a command line that cannot be used gives 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ((run.out + run.err).find("hunter2"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("not reachable at nats://***@"), std::string::npos) << run.out;
}

TEST(BridgeCheck, ANameABridgeGoesByIsTaken) {
    NatsServer server;
    {
        // What a running bridge keeps fresh: its name's key in the hosts bucket.
        const testing::NatsClient client(server.url());
        kvConfig config;
        // The defaults set no time to live, so the key put below does not expire before the check
        // looks for it.
        kvConfig_Init(&config);
        config.Bucket = "kiv_hosts";
        kvStore* hosts = nullptr;
        ASSERT_EQ(js_CreateKeyValue(&hosts, client.js(), &config), NATS_OK);
        std::uint64_t revision = 0;
        ASSERT_EQ(kvStore_PutString(&revision, hosts, "gpu-box", "{}"), NATS_OK);
        // Frees only the client's handle. The bucket and its key stay on the server, also after
        // the client is gone, and that is what the check finds.
        kvStore_Destroy(hosts);
    }
    const auto taken = check_bridge({.url = server.url()}, "gpu-box");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->name_free);
    EXPECT_NE(taken->problem.find("a bridge goes by gpu-box already"), std::string::npos) << taken->problem;
    // The bucket exists now, so this shows that the name's own key decides, not the presence of
    // the bucket.
    const auto other = check_bridge({.url = server.url()}, "laptop");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->name_free);
}

// What keeps a bridge from its server, each said as what it is, by the check and by the bridge
// itself (which exits 2 at once: trying again would not change it).
struct RefusalCase {
    const char* name;
    std::vector<std::string> options;  // beside --nats URL (URL_WITH: the user and password given)
    bool with_password;
    // Also selects the expected exit status of --check: 2 for nullptr, otherwise 1.
    const char* check_out;  // what --check prints on standard output; nullptr: nothing (exit 2)
    const char* said;       // what both say on standard error, after "owl: "
};

class BridgeRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Each case runs owl twice with the same arguments, with --check and then without, and expects the
// same line on standard error from both.
TEST_P(BridgeRefusals, SayWhatTheyAre) {
    TempDir dir;
    const auto config = dir.path() / "server.conf";
    {
        std::ofstream file(config);
        // One known user, so a URL with another password is refused by the server itself.
        file << "authorization { users = [ {user: laptop, password: right} ] }\n";
    }
    // The unnamed stream is closed at the end of the statement, so the content is on disk before
    // owl opens the file.
    std::ofstream(dir.path() / "garbage.creds") << "not a credentials file\n";
    std::ofstream(dir.path() / "garbage.pem") << "not a certificate\n";
    NatsServer server(false, config);
    const std::string address = server.url().substr(7);
    const std::string url = GetParam().with_password ? "nats://laptop:wrong@" + address : "nats://" + address;
    // Fills in what is known only at run time. "DIR/garbage.creds" becomes the path in this test's
    // directory; the loops are there because a message may name the same path twice.
    const auto in_dir = [&](std::string text) {
        for (std::size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR")) text.replace(at, 3, path_to_utf8(dir.path()).value());
        for (std::size_t at = text.find("ADDRESS"); at != std::string::npos; at = text.find("ADDRESS")) text.replace(at, 7, address);
        return text;
    };
    std::vector<std::string> args{"bridge", "--nats", url, "--host", "laptop"};
    for (const std::string& option : GetParam().options) args.push_back(in_dir(option));
    // The run without --check starts the bridge proper, so its home is put under the test's
    // directory.
    testing::ScopedEnv home{{"KIV_HOME", path_to_utf8(dir.path() / "home").value()}};

    // Added last, so that the pop_back below removes exactly this argument and leaves the case's
    // options for the second run.
    args.push_back("--check");
    const auto checked = run_owl(args);
    EXPECT_EQ(checked.status, GetParam().check_out == nullptr ? 2 : 1);
    EXPECT_EQ(checked.out, GetParam().check_out == nullptr ? "" : in_dir(GetParam().check_out));
    EXPECT_EQ(checked.err, in_dir(std::string("owl: ") + GetParam().said + "\n"));
    args.pop_back();
    const auto ran = run_owl(args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, in_dir(std::string("owl: ") + GetParam().said + "\n"));
    // Looks for the password given in the URL, so the text expected of a case must not contain
    // that word itself.
    EXPECT_EQ((checked.out + checked.err + ran.err).find("wrong"), std::string::npos) << "the password was shown";
}

// Files that are missing, and certificates that cannot be parsed, end the check before it reports
// on the server: nothing on standard output, exit 2. An unusable credentials file shows only while
// connecting, so there the server is reported as reachable and the exit status is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeRefusals,
    ::testing::Values(
        RefusalCase{"RefusedCredentials", {}, true, "nats: reachable at nats://***@ADDRESS, which refused the connection\n",
                    "the server at nats://***@ADDRESS refused the credentials: Authorization Violation"},
        RefusalCase{"MissingCredentialsFile", {"--creds", "DIR/missing.creds"}, false, nullptr,
                    "cannot read the credentials file DIR/missing.creds (--creds): no such file"},
        RefusalCase{"CredentialsFileOfNoCredentials", {"--creds", "DIR/garbage.creds"}, false,
                    "nats: reachable at nats://ADDRESS, which refused the connection\n",
                    "the credentials file DIR/garbage.creds (--creds) cannot be used: no nkey user seed found in 'DIR/garbage.creds'"},
        RefusalCase{"MissingCertificates", {"--tls-ca", "DIR/missing.pem"}, false, nullptr,
                    "cannot read the certificates file DIR/missing.pem (--tls-ca): no such file"},
        RefusalCase{"CertificatesOfNoCertificate", {"--tls-ca", "DIR/garbage.pem"}, false, nullptr,
                    "the certificates in DIR/garbage.pem (--tls-ca) cannot be used: no certificate or crl found"}),
    testing::CaseName());

// A dot separates the parts of a subject such as kiv.msg.TO.FROM, so a host name holding one would
// be read as two parts.
TEST(BridgeCheck, AnInvalidHostNameIsAUsageError) {
    const auto run = run_owl({"bridge", "--check", "--nats", "nats://127.0.0.1:1", "--host", "gpu.box"});
    // Had the check gone on to the server, an unreachable one would have given 1; the 2 shows that
    // the name was refused first.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("invalid host name 'gpu.box'"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kiv
