// What a bridge needs of the server, verified before it joins and each time it is connected again:
// a table of streams, buckets and consumers made beforehand with settings that differ, each refused
// with the difference named; the stream's limits, which refuse a message to its sender rather than
// drop what is stored; and the waits between the tries of a message the home could not take.

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_run.h"
#include "bridge/bridge_settings.h"
#include "support/bridge_thread.h"
#include "support/case_name.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/owl_in_home.h"
#include "support/owl_run.h"
#include "support/background_process.h"
#include "support/sqlite_probe.h"
#include "support/stopped_listener.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::BridgeThread;
using testing::NatsServer;
using testing::TempDir;

template <typename Duration>
std::int64_t ns(Duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// Makes, as an administrator could, what a bridge uses: the stream as the bridges would (changed by
// `stream`), the presence bucket with a time to live of `ttl` and a history of `history`, and the
// consumer of `host` as the bridges would (changed by `consumer`), each only when asked.
struct Made {
    std::function<void(jsStreamConfig&)> stream = nullptr;
    std::optional<std::chrono::seconds> ttl = std::nullopt;
    std::int64_t history = 1;
    std::function<void(jsConsumerConfig&)> consumer = nullptr;
};

void make_beforehand(const std::string& url, const Made& made, const std::string& host) {
    const testing::NatsClient admin(url);
    if (made.stream || made.consumer) {
        StreamSettings stream;
        bridge_stream_settings(stream);
        if (made.stream) made.stream(stream.config);
        jsStreamInfo* info = nullptr;
        jsErrCode error = static_cast<jsErrCode>(0);
        ASSERT_EQ(js_AddStream(&info, admin.js(), &stream.config, nullptr, &error), NATS_OK) << error;
        jsStreamInfo_Destroy(info);
    }
    if (made.ttl) {
        kvConfig bucket;
        kvConfig_Init(&bucket);
        bucket.Bucket = BRIDGE_HOSTS_BUCKET;
        bucket.History = static_cast<std::uint8_t>(made.history);
        bucket.TTL = ns(*made.ttl);
        bucket.StorageType = js_FileStorage;
        kvStore* kv = nullptr;
        ASSERT_EQ(js_CreateKeyValue(&kv, admin.js(), &bucket), NATS_OK);
        kvStore_Destroy(kv);
    }
    if (made.consumer) {
        ConsumerSettings consumer;
        bridge_consumer_settings(consumer, host);
        made.consumer(consumer.config);
        jsConsumerInfo* info = nullptr;
        jsErrCode error = static_cast<jsErrCode>(0);
        ASSERT_EQ(js_AddConsumer(&info, admin.js(), BRIDGE_STREAM, &consumer.config, nullptr, &error), NATS_OK) << error;
        jsConsumerInfo_Destroy(info);
    }
}

BridgeRunOptions bridge_options(const TempDir& home, const NatsServer& server, const std::string& host) {
    return {.home = Home{.root = home.path()},
            .server = {.url = server.url()},
            .host = host,
            .limits = {.publish = 2s, .receipt = 2s, .ping_interval = 1s, .pings_out = 2, .reconnect_wait = 200ms}};
}

struct SettingCase {
    const char* name;
    Made made;
    const char* refused;  // what the bridge says it refuses to join for
};

class DifferentSettings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(DifferentSettings, AreRefusedNamingTheDifference) {
    NatsServer server;
    make_beforehand(server.url(), GetParam().made, "box");
    TempDir home;
    BridgeThread bridge(bridge_options(home, server, "box"));
    const auto ended = bridge.wait_for_end();
    ASSERT_TRUE(ended.has_value()) << "the bridge joined: " << bridge.said();
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().code, ErrorCode::System);
    EXPECT_EQ(ended->error().message, std::string("refusing to join: ") + GetParam().refused);
    // The stream it refused holds no message of its own: it never published or took one.
    EXPECT_EQ(bridge.said().find("joined through"), std::string::npos) << bridge.said();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DifferentSettings,
    ::testing::Values(
        SettingCase{"MemoryStorage", {.stream = [](jsStreamConfig& c) { c.Storage = js_MemoryStorage; }},
                    "the stream KIV_MESSAGES keeps its messages in memory; the bridges need file storage"},
        SettingCase{"ShortMaxAge",
                    {.stream = [](jsStreamConfig& c) {
                         c.MaxAge = ns(3s);
                         c.Duplicates = ns(3s);  // the server takes no window longer than the age
                     }},
                    "the stream KIV_MESSAGES keeps messages only 3 s; the bridges need at least 1 h"},
        SettingCase{"NoMaxAge", {.stream = [](jsStreamConfig& c) { c.MaxAge = 0; }},
                    "the stream KIV_MESSAGES keeps messages without a maximum age; the bridges need one of at least 1 h"},
        SettingCase{"OneMessagePerSubjectDroppingTheOld",
                    {.stream = [](jsStreamConfig& c) {
                         c.MaxMsgsPerSubject = 1;
                         c.DiscardNewPerSubject = false;
                     }},
                    "the stream KIV_MESSAGES drops a subject's old messages at its per-subject limit; the bridges need "
                    "discard_new_per_subject"},
        SettingCase{"NoMaxBytes",
                    {.stream = [](jsStreamConfig& c) { c.MaxBytes = -1; }},
                    "the stream KIV_MESSAGES has no max_bytes: one machine could fill the server's disk"},
        SettingCase{"NoPerSubjectLimit",
                    {.stream = [](jsStreamConfig& c) {
                         c.MaxMsgsPerSubject = -1;
                         c.DiscardNewPerSubject = false;
                     }},
                    "the stream KIV_MESSAGES has no limit of messages per subject (max_msgs_per_subject)"},
        SettingCase{"DiscardOld",
                    {.stream = [](jsStreamConfig& c) {
                         c.Discard = js_DiscardOld;
                         c.DiscardNewPerSubject = false;
                     }},
                    "the stream KIV_MESSAGES drops old messages when it is full; the bridges need discard new (the sender "
                    "is told instead)"},
        SettingCase{"LimitsRetention", {.stream = [](jsStreamConfig& c) { c.Retention = js_LimitsPolicy; }},
                    "the stream KIV_MESSAGES does not have work-queue retention: a message would stay once its machine "
                    "took it"},
        SettingCase{"ShortDuplicateWindow", {.stream = [](jsStreamConfig& c) { c.Duplicates = ns(10s); }},
                    "the stream KIV_MESSAGES remembers a message's id for 10 s; the bridges need 2 min"},
        SettingCase{"BucketWithoutTimeToLive", {.ttl = 0s},
                    "the presence bucket kiv_hosts has no time to live: a bridge that was killed would be listed for ever"},
        SettingCase{"BucketWithHistory", {.ttl = 30s, .history = 5},
                    "the presence bucket kiv_hosts keeps a history of its entries; the bridges need a history of 1"},
        SettingCase{"BucketLivingAnHour", {.ttl = 3600s},
                    "the presence bucket kiv_hosts has a time to live of 1 h; the bridges need one from 1 s to 10 min"},
        SettingCase{"ConsumerOfAnotherMachine",
                    {.ttl = 30s, .consumer = [](jsConsumerConfig& c) { c.FilterSubject = "kiv.msg.gpu-box.*"; }},
                    "the consumer host-box takes kiv.msg.gpu-box.*; the bridge of box takes kiv.msg.box.*"},
        SettingCase{"ConsumerOfEverything",
                    {.ttl = 30s, .consumer = [](jsConsumerConfig& c) { c.FilterSubject = nullptr; }},
                    "the consumer host-box takes every subject; the bridge of box takes kiv.msg.box.*"},
        SettingCase{"ConsumerPushingElsewhere",
                    {.ttl = 30s, .consumer = [](jsConsumerConfig& c) { c.DeliverSubject = "somewhere.else"; }},
                    "the consumer host-box pushes its messages; the bridges pull theirs"},
        SettingCase{"ConsumerRedeliveringForEver",
                    {.ttl = 30s,
                     .consumer = [](jsConsumerConfig& c) {
                         c.MaxDeliver = -1;
                         c.BackOff = nullptr;
                         c.BackOffLen = 0;
                     }},
                    "the consumer host-box offers a message again without end; the bridges need a max_deliver"}),
    testing::CaseName());

class BridgeSettings : public ::testing::Test {
protected:
    NatsServer server_;
    TempDir alpha_;
    TempDir beta_;
    TempDir gamma_;

    testing::OwlRun owl(const TempDir& home, const std::vector<std::string>& args, const std::string& input = {}) {
        return testing::run_owl_in(home.path(), args, input);
    }
    std::uint64_t stored() { return testing::stream_messages(server_.url(), BRIDGE_STREAM); }
};

TEST_F(BridgeSettings, ASettingChangedWhileTheBridgeRanIsRefusedOnceItIsConnectedAgain) {
    auto bridge = std::make_unique<BridgeThread>(bridge_options(alpha_, server_, "alpha"));
    ASSERT_TRUE(bridge->wait_joined()) << bridge->said();
    {
        // An operator's change that leaves the bridge's consumer as it was.
        const testing::NatsClient admin(server_.url());
        StreamSettings stream;
        bridge_stream_settings(stream);
        stream.config.MaxAge = ns(3s);
        stream.config.Duplicates = ns(3s);
        jsStreamInfo* info = nullptr;
        ASSERT_EQ(js_UpdateStream(&info, admin.js(), &stream.config, nullptr, nullptr), NATS_OK);
        jsStreamInfo_Destroy(info);
    }
    server_.restart();
    const auto ended = bridge->wait_for_end();
    ASSERT_TRUE(ended.has_value()) << bridge->said();
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().message, "refusing to join: the stream KIV_MESSAGES keeps messages only 3 s; the bridges need at least 1 h");
}

// The stream's limits refuse a message to its sender; what is stored stays. The subject, and with it
// the limit per subject, is a pair of machines (kiv.msg.TO.FROM).
TEST_F(BridgeSettings, AFullStreamRefusesTheNewMessageAndKeepsTheStoredOnes) {
    {
        const testing::NatsClient admin(server_.url());
        ASSERT_TRUE(ensure_stream(admin.js(), {.max_bytes = 200 << 10, .max_messages_per_subject = 3}));
    }
    auto alpha = std::make_unique<BridgeThread>(bridge_options(alpha_, server_, "alpha"));
    ASSERT_TRUE(alpha->wait_joined()) << alpha->said();
    for (const auto& [home, host] : {std::pair{&beta_, "beta"}, std::pair{&gamma_, "gamma"}}) {
        BridgeThread away(bridge_options(*home, server_, host));  // joins once, then is away
        ASSERT_TRUE(away.wait_joined()) << away.said();
    }
    for (int n = 0; n < 3; ++n) {
        const auto queued = owl(alpha_, {"send", "scout@beta", "short " + std::to_string(n), "--from", "alice"});
        EXPECT_EQ(queued.out, "queued for scout@beta (waiting in NATS for beta)\n") << queued.err;
    }
    const auto fourth = owl(alpha_, {"send", "scout@beta", "one more", "--from", "alice"});
    EXPECT_EQ(fourth.status, 2);
    EXPECT_TRUE(fourth.err.starts_with("owl: message for scout@beta was not sent: not stored by NATS: ")) << fourth.err;
    EXPECT_NE(fourth.err.find("maximum messages per subject exceeded"), std::string::npos) << fourth.err;
    // The subject of another machine has room, but the stream not the bytes for two long messages.
    const auto long_one = owl(alpha_, {"send", "scout@gamma", "--from", "bob"}, std::string(150 << 10, 'x'));
    EXPECT_EQ(long_one.out, "queued for scout@gamma (waiting in NATS for gamma)\n") << long_one.err;
    const auto too_many_bytes = owl(alpha_, {"send", "scout@gamma", "--from", "bob"}, std::string(100 << 10, 'y'));
    EXPECT_EQ(too_many_bytes.status, 2);
    EXPECT_NE(too_many_bytes.err.find("maximum bytes exceeded"), std::string::npos) << too_many_bytes.err;
    EXPECT_EQ(stored(), 4u);
}

// A hand-over slower than the consumer's wait for an acknowledgement (an agent that takes the
// connection and never answers, here for 7 s against 3 s) is said to be in progress meanwhile: the
// message is not offered again, and lands in the agent's spool once.
TEST_F(BridgeSettings, ASlowHandOverIsInProgressAndTheMessageComesOnce) {
    make_beforehand(server_.url(),
                    {.stream = [](jsStreamConfig&) {},
                     .ttl = 30s,
                     .consumer =
                         [](jsConsumerConfig& c) {
                             c.AckWait = ns(3s);
                             c.BackOff = nullptr;
                             c.BackOffLen = 0;
                         }},
                    "beta");
    const auto scout = testing::in_home(beta_.path(), [] {
        return std::make_unique<testing::BackgroundProcess>(testing::owl_program(), std::vector<std::string>{"listen", "scout"});
    });
    ASSERT_TRUE(scout->wait_for_err("listening as scout on ")) << scout->err();
    const auto spool = beta_.path() / "owlery" / "scout" / "spool.db";
    testing::stop_holding_no_lock(*scout, spool);  // its connections are taken by the system, and never answered
    BridgeRunOptions options = bridge_options(beta_, server_, "beta");
    options.home.limits.acknowledgement = 7s;
    BridgeThread beta(options);
    ASSERT_TRUE(beta.wait_joined()) << beta.said();
    BridgeThread alpha(bridge_options(alpha_, server_, "alpha"));
    ASSERT_TRUE(alpha.wait_joined()) << alpha.said();
    const auto sent = owl(alpha_, {"send", "scout@beta", "take your time", "--from", "alice"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    // Past the wait for its acknowledgement, and still being handed over: not offered again.
    std::this_thread::sleep_for(3s);
    {
        const testing::NatsClient client(server_.url());
        jsConsumerInfo* info = nullptr;
        ASSERT_EQ(js_GetConsumerInfo(&info, client.js(), BRIDGE_STREAM, "host-beta", nullptr, nullptr), NATS_OK);
        EXPECT_EQ(info->NumAckPending, 1);
        EXPECT_EQ(info->NumRedelivered, 0);
        jsConsumerInfo_Destroy(info);
    }
    // In the spool once its hand-over gave up; the stream empty once it was acknowledged.
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (stored() != 0 && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stored(), 0u);
    std::this_thread::sleep_for(4s);  // past the wait for an acknowledgement: a copy would be offered now
    scout->kill();
    testing::SqliteProbe probe(spool);
    EXPECT_EQ(probe.rows("SELECT body FROM messages"), std::vector<std::string>{"take your time"}) << beta.said();
}

// A backlog of long messages comes a few at a time, each fetch at most two of the longest: the
// receiving bridge's connection is never cut for taking more than its client can hold.
TEST(BridgeBackPressure, ABacklogOfLongMessagesArrivesWithoutLosingTheConnection) {
    TempDir config_dir;
    const auto config = config_dir.path() / "server.conf";
    {
        std::ofstream file(config);
        file << "max_payload: 17MB\n";
    }
    NatsServer server(true, config);
    TempDir alpha;
    TempDir beta;
    BridgeThread sender(bridge_options(alpha, server, "alpha"));
    ASSERT_TRUE(sender.wait_joined()) << sender.said();
    {
        BridgeThread away(bridge_options(beta, server, "beta"));
        ASSERT_TRUE(away.wait_joined()) << away.said();
    }
    constexpr int kLong = 6;
    for (int n = 0; n < kLong; ++n) {
        const auto sent =
            testing::run_owl_in(alpha.path(), {"send", "scout@beta", "--from", "alice"}, std::string(15 << 20, static_cast<char>('a' + n)));
        ASSERT_EQ(sent.out, "queued for scout@beta (waiting in NATS for beta)\n") << sent.err;
    }
    std::filesystem::create_directories(beta.path() / "owlery" / "scout");  // a perch whose agent is not running
    BridgeThread receiver(bridge_options(beta, server, "beta"));
    ASSERT_TRUE(receiver.wait_joined()) << receiver.said();
    const auto spool = beta.path() / "owlery" / "scout" / "spool.db";
    const auto lengths = testing::rows_once_there(spool, "SELECT length(body) FROM messages", kLong, 120s);
    EXPECT_EQ(lengths, std::vector<std::string>(kLong, std::to_string(15 << 20)));
    EXPECT_EQ(receiver.said().find("disconnected"), std::string::npos) << receiver.said();
}

TEST(BridgeRetryDelay, DoublesFromFiveSecondsToFiveMinutes) {
    const std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> cases{
        {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 80s}, {6, 160s}, {7, 300s}, {50, 300s}, {BRIDGE_MAX_DELIVER, 300s}};
    for (const auto& [delivered, delay] : cases) EXPECT_EQ(bridge_retry_delay(delivered), delay) << delivered;
}

}  // namespace
}  // namespace kiv
