// Two homes joined as two hosts through running bridges and a real nats-server on loopback: sends
// and rings both ways, the hosts listed across, a bridge that is down, a server restarted, and a
// publisher that writes anything on a bridge's subject.

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <csignal>
#include <optional>

#include <unistd.h>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/bridge_message.h"
#include "bridge/bridge_run.h"
#include "bridge/bridge_settings.h"
#include "kiv/send.h"
#include "mcp/mcp_tools.h"
#include "support/background_process.h"
#include "support/json_lines.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/owl_in_home.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::NatsServer;
using testing::OwlRun;
using testing::TempDir;

class TwoHosts : public ::testing::Test {
protected:
    TwoHosts() = default;
    explicit TwoHosts(const std::filesystem::path& config) : server_(true, config) {}

    NatsServer server_;
    TempDir alpha_;
    TempDir beta_;

    // Whatever `action` starts or runs sees `home` as its KIV_HOME.
    template <typename Action>
    auto in(const TempDir& home, Action action) {
        return testing::in_home(home.path(), action);
    }

    OwlRun owl(const TempDir& home, const std::vector<std::string>& args) {
        return in(home, [&] { return testing::run_owl(args); });
    }

    // A bridge for `home` going by `host`; with `url`, connecting by that URL, given as KIV_NATS_URL.
    std::unique_ptr<BackgroundProcess> bridge(const TempDir& home, const std::string& host,
                                              const std::optional<std::string>& url = std::nullopt) {
        auto process = in(home, [&] {
            if (url) {
                testing::ScopedEnv nats{{"KIV_NATS_URL", *url}};
                return std::make_unique<BackgroundProcess>(testing::owl_program(), std::vector<std::string>{"bridge", "--host", host});
            }
            return std::make_unique<BackgroundProcess>(testing::owl_program(), std::vector<std::string>{"bridge", "--nats", server_.url(), "--host", host});
        });
        EXPECT_TRUE(process->wait_for_err("bridge: " + host + " joined through")) << process->err();
        return process;
    }

    // Ends a bridge as Ctrl+C does: it withdraws and exits 0.
    void stop(std::unique_ptr<BackgroundProcess>& process) {
        process->signal(SIGINT);
        EXPECT_EQ(process->wait_for_exit(30s), 0) << process->err();
        process.reset();
    }

    std::unique_ptr<BackgroundProcess> listener(const TempDir& home, const std::string& id,
                                                const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"listen", id, "--json"};
        args.insert(args.end(), more.begin(), more.end());
        auto process = in(home, [&] { return std::make_unique<BackgroundProcess>(testing::owl_program(), args); });
        EXPECT_TRUE(process->wait_for_err("listening as " + id + " on ")) << process->err();
        return process;
    }

    std::vector<std::string> responder() {
        return {"--exec", path_to_utf8(testing::helper_program("kiv_test_responder")).value(), "upper"};
    }
};

TEST_F(TwoHosts, SendAndRingBothWaysWithTheSenderNamedByItsHost) {
    // Agents first: a bridge says who is online as it joins.
    auto scout = listener(beta_, "scout");
    auto alice = listener(alpha_, "alice");
    auto reviewer = listener(beta_, "reviewer", responder());
    auto helper = listener(alpha_, "helper", responder());
    auto alpha = bridge(alpha_, "alpha");
    auto beta = bridge(beta_, "beta");

    const auto there = owl(alpha_, {"send", "scout@beta", "hello from alpha", "--from", "alice"});
    EXPECT_EQ(there.status, 0) << there.err;
    EXPECT_EQ(there.out, "sent to scout@beta\n");
    ASSERT_TRUE(scout->wait_for_out_lines(1)) << scout->err();
    const auto received = testing::json_lines(scout->out());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["from"], "alice@alpha");
    EXPECT_EQ(received[0]["body"], "hello from alpha");

    // Answering by the sender's id goes back the other way.
    const auto back = owl(beta_, {"send", received[0]["from"].get<std::string>(), "hello back", "--from", "scout", "--json"});
    EXPECT_EQ(back.out, R"({"target":"alice@alpha","status":"sent","queued":false})" "\n") << back.err;
    ASSERT_TRUE(alice->wait_for_out_lines(1)) << alice->err();
    EXPECT_EQ(testing::json_lines(alice->out())[0]["from"], "scout@beta");

    const auto rung = owl(alpha_, {"ring", "reviewer@beta", "ready?", "--from", "alice"});
    EXPECT_EQ(rung.status, 0) << rung.err;
    EXPECT_EQ(rung.out, "READY?\n");
    const auto rung_back = owl(beta_, {"ring", "helper@alpha", "and back?", "--from", "scout"});
    EXPECT_EQ(rung_back.status, 0) << rung_back.err;
    EXPECT_EQ(rung_back.out, "AND BACK?\n");

    const auto nobody = owl(alpha_, {"send", "nobody@beta", "anyone?"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.out, "");
    EXPECT_EQ(nobody.err, "no perch named nobody@beta (see \"owl list --hosts\")\n");

    const auto listed = owl(alpha_, {"list", "--hosts", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto hosts = nlohmann::json::parse(listed.out)["hosts"];
    ASSERT_EQ(hosts.size(), 2u) << listed.out;
    EXPECT_EQ(hosts[0]["host"], "alpha");
    EXPECT_EQ(hosts[1]["host"], "beta");
    std::vector<std::string> beta_agents;
    for (const auto& agent : hosts[1]["agents"]) beta_agents.push_back(agent["id"]);
    EXPECT_EQ(beta_agents, (std::vector<std::string>{"reviewer", "scout"}));

    // The MCP tools take the same ids and list the same hosts.
    in(alpha_, [&] {
        const McpOptions options{.id = "alice"};
        const auto sent = call_mcp_tool(options, "send", {{"target", "scout@beta"}, {"body", "through the tool"}}, {});
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->result["structuredContent"]["status"], "sent") << sent->result.dump();
        const auto asked = call_mcp_tool(options, "ring", {{"target", "reviewer@beta"}, {"body", "and you?"}}, {});
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->result["structuredContent"]["reply"], "AND YOU?") << asked->result.dump();
        const auto listed_by_tool = call_mcp_tool(options, "list", {{"hosts", true}}, {});
        ASSERT_TRUE(listed_by_tool);
        EXPECT_EQ(listed_by_tool->result["structuredContent"]["hosts"].size(), 2u) << listed_by_tool->result.dump();
    });
    ASSERT_TRUE(scout->wait_for_out_lines(2)) << scout->err();
    EXPECT_EQ(testing::json_lines(scout->out())[1]["from"], "alice@alpha");

    // A bridge that stops withdraws its host at once.
    stop(beta);
    const auto after = owl(alpha_, {"list", "--hosts", "--json"});
    EXPECT_EQ(nlohmann::json::parse(after.out)["hosts"].size(), 1u) << after.out;
}

TEST_F(TwoHosts, AMessageForAHostThatIsDownWaitsAndArrivesOnce) {
    auto scout = listener(beta_, "scout");
    auto alpha = bridge(alpha_, "alpha");
    {
        auto beta = bridge(beta_, "beta");
        stop(beta);
    }
    const auto queued = owl(alpha_, {"send", "scout@beta", "while you were out", "--from", "alice"});
    EXPECT_EQ(queued.status, 0) << queued.err;
    EXPECT_EQ(queued.out, "queued for scout@beta (waiting in NATS for beta)\n");
    auto beta = bridge(beta_, "beta");
    ASSERT_TRUE(scout->wait_for_out_lines(1)) << scout->err();
    // Once: nothing more comes while the bridges run on.
    std::this_thread::sleep_for(2s);
    const auto received = testing::json_lines(scout->out());
    ASSERT_EQ(received.size(), 1u) << scout->out();
    EXPECT_EQ(received[0]["body"], "while you were out");
}

// The presence bucket as an administrator may make it before any bridge runs, here with a time to
// live of `ttl` instead of the bridges' 30 s, so that a test sees a presence run out without waiting
// for the bridges' own.
void make_presence_bucket(const std::string& url, std::chrono::seconds ttl) {
    const testing::NatsClient client(url);
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = BRIDGE_HOSTS_BUCKET;
    config.History = 1;
    config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
    kvStore* hosts = nullptr;
    ASSERT_EQ(js_CreateKeyValue(&hosts, client.js(), &config), NATS_OK);
    kvStore_Destroy(hosts);
}

TEST_F(TwoHosts, AKilledBridgeComesBackByItsNameAndACutServerIsReachedAgain) {
    make_presence_bucket(server_.url(), 3s);
    auto scout = listener(beta_, "scout");
    auto alpha = bridge(alpha_, "alpha");
    auto beta = bridge(beta_, "beta");
    beta->kill();  // no goodbye: its presence runs out by itself
    beta.reset();
    const auto queued = owl(alpha_, {"send", "scout@beta", "sent while beta was killed", "--from", "alice"});
    EXPECT_EQ(queued.out, "queued for scout@beta (waiting in NATS for beta)\n") << queued.err;
    const auto listed = [&] { return owl(alpha_, {"list", "--hosts", "--json"}).out; };
    const auto gone_by = std::chrono::steady_clock::now() + 30s;
    while (listed().find(R"("host":"beta")") != std::string::npos && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(listed().find(R"("host":"beta")"), std::string::npos) << "a killed bridge's host is gone once its presence has run out";

    // Restarted for the same home, it takes its name back at once and gets what waited.
    beta = bridge(beta_, "beta");
    ASSERT_TRUE(scout->wait_for_out_lines(1)) << scout->err() << beta->err();
    EXPECT_EQ(testing::json_lines(scout->out())[0]["body"], "sent while beta was killed");

    // The server away: a send waits a while for it, then says nothing was sent; once it is back the
    // bridges are connected again by themselves.
    server_.stop();
    const auto cut = owl(alpha_, {"send", "scout@beta", "into the cut", "--from", "alice"});
    EXPECT_EQ(cut.status, 2);
    // Mostly "was not sent: NATS at URL is not reachable now"; "the bridge is not connected to NATS"
    // should the bridge have seen its fetch fail first, or, should its client not yet have seen the
    // server go, NATS "did not confirm storing it".
    EXPECT_NE(cut.err.find("NATS"), std::string::npos) << cut.err;
    server_.start_again();
    EXPECT_TRUE(alpha->wait_for_err("nats: connected again")) << alpha->err();
    EXPECT_TRUE(beta->wait_for_err("nats: connected again")) << beta->err();
    // Sent once both bridges are set up again (a moment after reconnecting, should either have set up
    // anew); what an earlier try queued arrives as well.
    std::string sent_body;
    for (int attempt = 0; attempt < 30 && sent_body.empty(); ++attempt) {
        const std::string body = "after the cut " + std::to_string(attempt);
        if (owl(alpha_, {"send", "scout@beta", body, "--from", "alice"}).out == "sent to scout@beta\n") {
            sent_body = body;
        } else {
            std::this_thread::sleep_for(1s);
        }
    }
    ASSERT_FALSE(sent_body.empty()) << alpha->err() << beta->err();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (scout->out().find(sent_body) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(scout->out().find(sent_body), std::string::npos) << scout->out();
}

TEST_F(TwoHosts, ARingsQuestionLeftInASpoolThereNamesTheAsker) {
    {
        auto sleeper = listener(beta_, "sleeper");  // a perch whose agent is not running now
        sleeper->signal(SIGINT);
        EXPECT_EQ(sleeper->wait_for_exit(30s), 0) << sleeper->err();
    }
    auto alpha = bridge(alpha_, "alpha");
    auto beta = bridge(beta_, "beta");
    const auto rung = owl(alpha_, {"ring", "sleeper@beta", "wake up?", "--from", "alice", "--json"});
    EXPECT_EQ(rung.status, 1) << rung.err;
    EXPECT_EQ(rung.out, R"({"target":"sleeper@beta","status":"queued","reply":null})" "\n");
    // Answered later, the answer goes to alice, not to the ring's perch, which is gone.
    const auto waiting = owl(beta_, {"inbox", "sleeper", "--json"});
    const auto questions = testing::json_lines(waiting.out);
    ASSERT_EQ(questions.size(), 1u) << waiting.out << waiting.err;
    EXPECT_EQ(questions[0]["from"], "alice@alpha");
}

TEST_F(TwoHosts, ABridgeStartedBeforeItsServerJoinsOnceItIsThere) {
    server_.stop();
    auto alpha = in(alpha_, [&] {
        return std::make_unique<BackgroundProcess>(testing::owl_program(),
                                                   std::vector<std::string>{"bridge", "--nats", server_.url(), "--host", "alpha"});
    });
    ASSERT_TRUE(alpha->wait_for_err("nats: not reachable at " + server_.url() + " yet; trying again")) << alpha->err();
    const auto early = owl(alpha_, {"send", "scout@beta", "too early"});
    EXPECT_EQ(early.status, 2);
    EXPECT_NE(early.err.find("the bridge is not connected to NATS"), std::string::npos) << early.err;
    server_.start_again();
    EXPECT_TRUE(alpha->wait_for_err("bridge: alpha joined through")) << alpha->err();
    stop(alpha);
}

TEST_F(TwoHosts, OneBridgePerHomeAndOneHomePerName) {
    auto alpha = bridge(alpha_, "alpha");
    const auto second = in(alpha_, [&] { return testing::run_owl({"bridge", "--nats", server_.url(), "--host", "other"}); });
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("a bridge runs for this home already (pid " + std::to_string(alpha->pid()) + ", host alpha)"),
              std::string::npos)
        << second.err;
    const auto same_name = owl(beta_, {"bridge", "--nats", server_.url(), "--host", "alpha"});
    EXPECT_EQ(same_name.status, 2);
    EXPECT_NE(same_name.err.find("a bridge of another home goes by alpha already"), std::string::npos) << same_name.err;
    // Refused, it left the name to the home that holds it: taken still, and refused again.
    const auto checked = owl(beta_, {"bridge", "--check", "--nats", server_.url(), "--host", "alpha"});
    EXPECT_NE(checked.out.find("host name alpha: taken"), std::string::npos) << checked.out << checked.err;
    // Killed, its name still in the presence bucket: restarted for the same home, it takes it back.
    alpha->kill();
    (void)alpha->wait_for_exit(30s);
    alpha = bridge(alpha_, "alpha");

    // Without a bridge of its own, a home cannot send to another host.
    const auto unbridged = owl(beta_, {"send", "scout@alpha", "hi"});
    EXPECT_EQ(unbridged.status, 2);
    EXPECT_NE(unbridged.err.find("no bridge runs for this home"), std::string::npos) << unbridged.err;
}

TEST_F(TwoHosts, ALocalPerchNamedWithAnAtStaysLocal) {
    auto alpha = bridge(alpha_, "alpha");
    std::filesystem::create_directories(alpha_.path() / "owlery" / "scout@beta");
    const auto sent = owl(alpha_, {"send", "scout@beta", "for the local one"});
    EXPECT_EQ(sent.out, "queued for scout@beta (waiting in its spool)\n") << sent.err;
    EXPECT_TRUE(std::filesystem::exists(alpha_.path() / "owlery" / "scout@beta" / "spool.db"));
}

// How long before a kill of the server a message handed over may come again after its restart.
constexpr std::int64_t kDuplicateWindowSeconds = 10;

TEST_F(TwoHosts, EveryMessageReportedSentOrQueuedArrivesThroughARestartOfTheServer) {
    auto scout = listener(beta_, "scout");
    auto alpha = bridge(alpha_, "alpha");
    auto beta = bridge(beta_, "beta");
    constexpr int kSenders = 4;
    constexpr int kEach = 250;
    std::mutex mutex;
    std::set<std::string> reported;  // the bodies send said were sent or queued
    int refused = 0;
    std::chrono::system_clock::time_point stopped_at;
    {
        // The library's send, as owl send calls it, from four threads of a process in alpha's home.
        testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(alpha_.path()).value()}};
        std::vector<std::jthread> senders;
        for (int sender = 0; sender < kSenders; ++sender) {
            senders.emplace_back([&, sender] {
                for (int n = 0; n < kEach; ++n) {
                    const std::string body = "m" + std::to_string(sender) + "-" + std::to_string(n);
                    const auto sent = send_result("scout@beta", "sender" + std::to_string(sender), body);
                    const std::lock_guard lock(mutex);
                    if (sent && (sent->status == SendStatus::Sent || sent->status == SendStatus::Queued)) {
                        reported.insert(body);
                    } else {
                        ++refused;  // NATS was away: send said the message was not sent
                    }
                }
            });
        }
        // Mid-stream: the server ends at once and comes back on its port with its store.
        while (true) {
            {
                const std::lock_guard lock(mutex);
                if (reported.size() + static_cast<std::size_t>(refused) >= kSenders * kEach / 3) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        stopped_at = std::chrono::system_clock::now();
        server_.stop();
        std::this_thread::sleep_for(1s);
        server_.start_again();
    }
    ASSERT_GT(reported.size(), 0u);
    std::map<std::string, int> arrived;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        arrived.clear();
        for (const auto& line : testing::json_lines(scout->out())) ++arrived[line["body"].get<std::string>()];
        if (std::ranges::all_of(reported, [&](const std::string& body) { return arrived.contains(body); })) break;
        std::this_thread::sleep_for(200ms);
    }
    std::vector<std::string> lost;
    for (const std::string& body : reported) {
        if (!arrived.contains(body)) lost.push_back(body);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " reported messages never arrived, the first " << lost.front();
    // A message comes twice only when it was handed over just before the server went: its bridge's
    // acknowledgement did not reach the server, or the server had not yet recorded it when it was
    // killed. Every message that came twice had first come within moments of the kill.
    const auto killed = std::chrono::duration_cast<std::chrono::seconds>(stopped_at.time_since_epoch()).count();
    std::map<std::string, std::int64_t> first_received;
    for (const auto& line : testing::json_lines(scout->out())) {
        first_received.try_emplace(line["body"].get<std::string>(), line["received"].get<std::int64_t>());
    }
    int twice = 0;
    for (const auto& [body, count] : arrived) {
        if (count == 1) continue;
        twice += count - 1;
        EXPECT_GE(first_received[body], killed - kDuplicateWindowSeconds) << body << " came twice, first long before the kill";
    }
    RecordProperty("reported", static_cast<int>(reported.size()));
    RecordProperty("refused", refused);
    RecordProperty("duplicates", twice);
}

// Publishes `payload` on `subject` as any process with rights on the server could.
void publish_raw(const std::string& url, const std::string& subject, const std::string& payload,
                 const std::map<std::string, std::string>& headers = {}) {
    const testing::NatsClient client(url);
    natsMsg* message = nullptr;
    ASSERT_EQ(natsMsg_Create(&message, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size())), NATS_OK);
    for (const auto& [key, value] : headers) ASSERT_EQ(natsMsgHeader_Set(message, key.c_str(), value.c_str()), NATS_OK);
    jsPubAck* ack = nullptr;
    EXPECT_EQ(js_PublishMsg(&ack, client.js(), message, nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(message);
}

TEST_F(TwoHosts, AHostilePublisherIsDroppedAndTheBridgeGoesOn) {
    auto scout = listener(beta_, "scout");
    auto beta = bridge(beta_, "beta");
    const std::string subject = message_subject("beta", "evil");
    struct Case {
        const char* what;
        std::string payload;
    };
    const std::vector<Case> cases{
        {"no head line", "just text"},
        {"head not JSON", "{not json\nbody"},
        {"a sender without a host", R"({"to":"scout","from":"mallory"})" "\nbody"},
        {"a target that is a path", R"({"to":"../scout","from":"m@evil"})" "\nbody"},
        {"text that is not UTF-8", R"({"to":"scout","from":"m@evil"})" "\n\xff\xfe"},
        {"half a message", R"({"to":"scout","fr)"},
        {"a head of nothing but brackets", std::string(70000, '[') + "\nbody"},
        {"a sender of another machine than the publisher", R"({"to":"scout","from":"boss@alpha"})" "\nbody"},
    };
    for (const Case& bad : cases) publish_raw(server_.url(), subject, bad.payload);
    // A receipt is only ever published to a receipt subject: not to another host's messages.
    publish_raw(server_.url(), subject, R"({"to":"scout","from":"m@evil"})" "\nfine, but where does the receipt go?",
                {{RECEIPT_HEADER, "kiv.msg.alpha"}});
    publish_raw(server_.url(), subject, R"({"to":"scout","from":"trudy@evil"})" "\nthe good one");
    ASSERT_TRUE(scout->wait_for_out_lines(2)) << scout->err() << beta->err();
    const auto received = testing::json_lines(scout->out());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["body"], "fine, but where does the receipt go?");
    EXPECT_EQ(received[1]["from"], "trudy@evil");
    std::size_t dropped = 0;
    for (std::size_t at = beta->err().find("dropped a message"); at != std::string::npos;
         at = beta->err().find("dropped a message", at + 1)) {
        ++dropped;
    }
    EXPECT_EQ(dropped, cases.size()) << beta->err();
    // Nothing was published on alpha's subject: its bridge, once it joins, finds nothing to drop.
    auto alpha = bridge(alpha_, "alpha");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(alpha->err().find("dropped"), std::string::npos) << alpha->err();
}

// The server of docs/bridge-server.conf, a user per machine: the bridges work with the rights it
// gives them, and a machine's user can neither read another machine's messages nor send under its
// name.
// Each machine's password, as a test's own: in the environment the server reads them from, set
// before the server starts.
class MachinePasswords {
protected:
    static std::string password(const std::string& user) { return user + "-" + std::to_string(::getpid()); }

private:
    testing::ScopedEnv passwords_{{"ADMIN_PASSWORD", password("admin")},
                                  {"LAPTOP_PASSWORD", password("laptop")},
                                  {"BUILD_BOX_PASSWORD", password("build-box")},
                                  {"GPU_BOX_PASSWORD", password("gpu-box")}};
};

class DocumentedServer : protected MachinePasswords, public TwoHosts {
protected:
    DocumentedServer() : TwoHosts(testing::source_dir() / "docs" / "bridge-server.conf") {}

    std::string url_as(const std::string& user) {
        return "nats://" + user + ":" + password(user) + "@" + server_.url().substr(7);
    }

    // What the operator does once, as the configuration's comment says.
    void provision() {
        TempDir anywhere;
        const auto made = owl(anywhere, {"bridge", "--provision", "laptop", "build-box", "gpu-box", "--nats", url_as("admin")});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.out,
                  "the stream KIV_MESSAGES: made\nthe presence bucket kiv_hosts: made\nthe consumer host-laptop: made\n"
                  "the consumer host-build-box: made\nthe consumer host-gpu-box: made\n");
    }
};

TEST_F(DocumentedServer, EachMachineTakesOnlyWhatIsItsOwn) {
    provision();
    auto scout = listener(beta_, "scout");
    auto laptop = bridge(alpha_, "laptop", url_as("laptop"));
    auto gpu = bridge(beta_, "gpu-box", url_as("gpu-box"));
    const auto sent = owl(alpha_, {"send", "scout@gpu-box", "with the rights of laptop", "--from", "alice"});
    EXPECT_EQ(sent.out, "sent to scout@gpu-box\n") << sent.err << laptop->err() << gpu->err();
    const auto listed = owl(alpha_, {"list", "--hosts", "--json"});
    EXPECT_EQ(nlohmann::json::parse(listed.out)["hosts"].size(), 2u) << listed.out << listed.err;
    // Credentials the server refuses end the bridge at once: trying again would not change them.
    TempDir other;
    const auto refused = owl(other, {"bridge", "--nats", "nats://build-box:wrong@" + server_.url().substr(7), "--host", "build-box"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("the server at nats://***@"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("refused the credentials"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("wrong"), std::string::npos) << refused.err;
    EXPECT_EQ(laptop->err().find("owl: nats:"), std::string::npos) << laptop->err();  // no right it lacked

    // The laptop's user as a stranger would use it: reading gpu-box's messages, or the replies to
    // gpu-box's requests, and publishing under build-box's name are all refused.
    {
        const testing::NatsClient laptop_user(url_as("laptop"), 1000);  // a refused publication is never confirmed
        for (const char* subject : {"kiv.msg.gpu-box.*", "_kiv_inbox.gpu-box.>", "_INBOX.>"}) {
            natsSubscription* subscription = nullptr;
            ASSERT_EQ(natsConnection_SubscribeSync(&subscription, laptop_user.connection(), subject), NATS_OK);
            (void)natsConnection_FlushTimeout(laptop_user.connection(), 2000);
            natsMsg* message = nullptr;
            EXPECT_NE(natsSubscription_NextMsg(&message, subscription, 1000), NATS_OK) << subject;
            natsMsg_Destroy(message);
            natsSubscription_Destroy(subscription);
        }
        const std::string forged = R"({"to":"scout","from":"boss@build-box"})" "\nforged";
        jsPubAck* ack = nullptr;
        EXPECT_NE(js_Publish(&ack, laptop_user.js(), message_subject("gpu-box", "build-box").c_str(), forged.data(),
                             static_cast<int>(forged.size()), nullptr, nullptr),
                  NATS_OK);
        jsPubAck_Destroy(ack);
    }
    // Meanwhile gpu-box's own messages go on arriving.
    const auto again = owl(alpha_, {"send", "scout@gpu-box", "still here", "--from", "alice"});
    EXPECT_EQ(again.out, "sent to scout@gpu-box\n") << again.err;
    ASSERT_TRUE(scout->wait_for_out_lines(2)) << scout->err();
    EXPECT_EQ(testing::json_lines(scout->out()).size(), 2u);
}

// What a machine's user might try against the others, each refused by the server: the bridges'
// rights are all it has.
struct Attack {
    const char* what;
    std::function<void(testing::NatsClient& laptop)> action;
    const char* refused;  // the subject the server names as it refuses
};

void publish_core(testing::NatsClient& client, const char* subject, const std::string& payload) {
    (void)natsConnection_Publish(client.connection(), subject, payload.data(), static_cast<int>(payload.size()));
}

void subscribe_to(testing::NatsClient& client, const char* subject) {
    natsSubscription* subscription = nullptr;
    (void)natsConnection_SubscribeSync(&subscription, client.connection(), subject);
    (void)natsConnection_FlushTimeout(client.connection(), 1000);
    natsMsg* message = nullptr;
    EXPECT_NE(natsSubscription_NextMsg(&message, subscription, 500), NATS_OK) << subject << " carried a message to the laptop";
    natsMsg_Destroy(message);
    natsSubscription_Destroy(subscription);
}

TEST_F(DocumentedServer, AMachinesUserCanDoNothingButWhatItsBridgeDoes) {
    provision();
    auto scout = listener(beta_, "scout");
    auto laptop = bridge(alpha_, "laptop", url_as("laptop"));
    auto gpu = bridge(beta_, "gpu-box", url_as("gpu-box"));
    const auto consumer = [](const char* durable, const char* filter) {
        return [durable, filter](testing::NatsClient& client) {
            jsConsumerConfig config;
            jsConsumerConfig_Init(&config);
            config.Durable = durable;
            config.FilterSubject = filter;
            config.AckPolicy = js_AckExplicit;
            jsConsumerInfo* info = nullptr;
            EXPECT_NE(js_AddConsumer(&info, client.js(), BRIDGE_STREAM, &config, nullptr, nullptr), NATS_OK);
            jsConsumerInfo_Destroy(info);
            EXPECT_NE(js_UpdateConsumer(&info, client.js(), BRIDGE_STREAM, &config, nullptr, nullptr), NATS_OK);
            jsConsumerInfo_Destroy(info);
        };
    };
    const std::vector<Attack> attacks{
        {"take gpu-box's messages through a consumer of its own", consumer("host-laptop", "kiv.msg.gpu-box.*"), "$JS.API.CONSUMER."},
        {"make a consumer by another name", consumer("mine", "kiv.msg.*.*"), "$JS.API.CONSUMER."},
        {"make a consumer without a name", consumer(nullptr, "kiv.msg.gpu-box.*"), "$JS.API.CONSUMER."},
        {"pull from gpu-box's consumer",
         [](testing::NatsClient& client) {
             natsMsg* reply = nullptr;
             EXPECT_NE(natsConnection_RequestString(&reply, client.connection(), "$JS.API.CONSUMER.MSG.NEXT.KIV_MESSAGES.host-gpu-box",
                                                    R"({"batch":1})", 500),
                       NATS_OK);
             natsMsg_Destroy(reply);
         },
         "$JS.API.CONSUMER.MSG.NEXT.KIV_MESSAGES.host-gpu-box"},
        {"acknowledge one of gpu-box's messages",
         [](testing::NatsClient& client) { publish_core(client, "$JS.ACK.KIV_MESSAGES.host-gpu-box.1.1.1.1.1.0", "+ACK"); },
         "$JS.ACK.KIV_MESSAGES.host-gpu-box"},
        {"delete gpu-box's consumer",
         [](testing::NatsClient& client) { EXPECT_NE(js_DeleteConsumer(client.js(), BRIDGE_STREAM, "host-gpu-box", nullptr, nullptr), NATS_OK); },
         "$JS.API.CONSUMER.DELETE.KIV_MESSAGES.host-gpu-box"},
        {"delete a consumer of the presence bucket",
         [](testing::NatsClient& client) { EXPECT_NE(js_DeleteConsumer(client.js(), BRIDGE_HOSTS_STREAM, "watcher", nullptr, nullptr), NATS_OK); },
         "$JS.API.CONSUMER.DELETE.KV_kiv_hosts.watcher"},
        {"make a consumer of the presence bucket",
         [](testing::NatsClient& client) {
             jsConsumerConfig config;
             jsConsumerConfig_Init(&config);
             jsConsumerInfo* info = nullptr;
             EXPECT_NE(js_AddConsumer(&info, client.js(), BRIDGE_HOSTS_STREAM, &config, nullptr, nullptr), NATS_OK);
             jsConsumerInfo_Destroy(info);
         },
         "$JS.API.CONSUMER.CREATE.KV_kiv_hosts"},
        {"delete the stream",
         [](testing::NatsClient& client) { EXPECT_NE(js_DeleteStream(client.js(), BRIDGE_STREAM, nullptr, nullptr), NATS_OK); },
         "$JS.API.STREAM.DELETE.KIV_MESSAGES"},
        {"purge the stream",
         [](testing::NatsClient& client) { EXPECT_NE(js_PurgeStream(client.js(), BRIDGE_STREAM, nullptr, nullptr), NATS_OK); },
         "$JS.API.STREAM.PURGE.KIV_MESSAGES"},
        {"change the stream",
         [](testing::NatsClient& client) {
             StreamSettings stream;
             bridge_stream_settings(stream);
             stream.config.MaxAge = 3'000'000'000;
             stream.config.Duplicates = 3'000'000'000;
             jsStreamInfo* info = nullptr;
             EXPECT_NE(js_UpdateStream(&info, client.js(), &stream.config, nullptr, nullptr), NATS_OK);
             jsStreamInfo_Destroy(info);
         },
         "$JS.API.STREAM.UPDATE.KIV_MESSAGES"},
        {"say gpu-box is here", [](testing::NatsClient& client) { publish_core(client, "$KV.kiv_hosts.gpu-box", R"({"home":"x","agents":[]})"); },
         "$KV.kiv_hosts.gpu-box"},
        {"say build-box is here", [](testing::NatsClient& client) { publish_core(client, "$KV.kiv_hosts.build-box", R"({"home":"x","agents":[]})"); },
         "$KV.kiv_hosts.build-box"},
        {"answer for gpu-box a message build-box sent it",
         [](testing::NatsClient& client) { publish_core(client, "kiv.receipt.build-box.gpu-box.0123abcd", R"({"status":"sent"})"); },
         "kiv.receipt.build-box.gpu-box.0123abcd"},
        {"send in build-box's name",
         [](testing::NatsClient& client) {
             publish_core(client, "kiv.msg.gpu-box.build-box", R"({"to":"scout","from":"boss@build-box"})" "\nforged");
         },
         "kiv.msg.gpu-box.build-box"},
        {"read gpu-box's messages", [](testing::NatsClient& client) { subscribe_to(client, "kiv.msg.gpu-box.*"); }, "kiv.msg.gpu-box.*"},
        {"read the replies to gpu-box's requests", [](testing::NatsClient& client) { subscribe_to(client, "_kiv_inbox.gpu-box.>"); },
         "_kiv_inbox.gpu-box.>"},
        {"read every reply", [](testing::NatsClient& client) { subscribe_to(client, "_INBOX.>"); }, "_INBOX.>"},
        {"read build-box's receipts", [](testing::NatsClient& client) { subscribe_to(client, "kiv.receipt.build-box.>"); },
         "kiv.receipt.build-box.>"},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.what);
        testing::NatsClient laptop_user(url_as("laptop"), 500);
        attack.action(laptop_user);
        EXPECT_TRUE(laptop_user.wait_refused(std::string("Permissions Violation for ")))
            << "the server did not refuse it";
        EXPECT_TRUE(laptop_user.wait_refused(attack.refused)) << "the refusal names " << attack.refused;
    }
    // All is as it was: the operator's provisioning finds the stream, the bucket and each consumer as
    // the bridges need them; and the bridges work.
    TempDir anywhere;
    const auto again = owl(anywhere, {"bridge", "--provision", "laptop", "gpu-box", "--nats", url_as("admin")});
    EXPECT_EQ(again.out,
              "the stream KIV_MESSAGES: there, as the bridges need it\nthe presence bucket kiv_hosts: there, as the bridges need "
              "it\nthe consumer host-laptop: there, as the bridges need it\nthe consumer host-gpu-box: there, as the bridges need "
              "it\n")
        << again.err;
    const auto there = owl(alpha_, {"send", "scout@gpu-box", "all is well", "--from", "alice"});
    EXPECT_EQ(there.out, "sent to scout@gpu-box\n") << there.err << laptop->err() << gpu->err();
    ASSERT_TRUE(scout->wait_for_out_lines(1)) << scout->err();
    EXPECT_EQ(testing::json_lines(scout->out())[0]["from"], "alice@laptop");
    const auto hosts = nlohmann::json::parse(owl(alpha_, {"list", "--hosts", "--json"}).out)["hosts"];
    ASSERT_EQ(hosts.size(), 2u) << hosts.dump();
    EXPECT_EQ(hosts[0]["host"], "gpu-box");
    EXPECT_EQ(hosts[1]["host"], "laptop");
    EXPECT_EQ(laptop->err().find("owl: nats:"), std::string::npos) << laptop->err();  // no right its bridge lacked
    EXPECT_EQ(gpu->err().find("owl: nats:"), std::string::npos) << gpu->err();
}

// Without provisioning, a machine's user can make nothing: its bridge says what is missing and who
// makes it.
TEST_F(DocumentedServer, ABridgeOfAServerNotProvisionedSaysWhoMakesWhatIsMissing) {
    TempDir home;
    const auto refused = owl(home, {"bridge", "--nats", url_as("laptop"), "--host", "laptop"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("owl: refusing to join: the server did not make the stream KIV_MESSAGES: this identity may not (an "
                               "operator makes it with owl bridge --provision)"),
              std::string::npos)
        << refused.err;
}

}  // namespace
}  // namespace kiv
