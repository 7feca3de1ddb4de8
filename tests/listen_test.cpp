#include "kiv/listen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/perch_hold_access.h"
#include "delivery/delivery.h"
#include "kiv/inbox.h"
#include "kiv/list.h"
#include "kiv/log.h"
#include "kiv/retry.h"
#include "kiv/send.h"
#include "platform/net.h"
#include "store/spool.h"
#include "store/sqlite.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A held perch with its loop on a thread of its own; the sink records every message it is given
// and takes it, but for the first `refusals_`.
class Listening : public testing::HomeTest {
protected:
    void start(ListenOptions options = {}) {
        auto hold = PerchHold::hold(testing::quick_home(), {.id = "scout"});
        ASSERT_TRUE(hold) << hold.error();
        hold_.emplace(std::move(*hold));
        loop_ = std::thread([this, options] {
            end_ = run_listener(
                *hold_,
                [this](const ReceivedMessage& message) {
                    {
                        std::lock_guard lock(mutex_);
                        seen_.push_back(message);
                    }
                    if (before_answer_) before_answer_();
                    if (refusals_.fetch_sub(1) <= 0) return SinkAnswer(true);
                    return SinkAnswer(false, "refused by the test");
                },
                [this] { return stop_.load(); }, options).value();
        });
    }
    void TearDown() override { finish(); }
    void finish() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (hold_) hold_->release();
    }

    // Waits until the sink has been given `count` messages and returns them all: at most 120 s, a
    // bound for a starved machine (a 17 MiB message stored and read again under wine beside a build
    // took longer than 30 s), not a time any test waits out.
    std::vector<ReceivedMessage> seen(std::size_t count) {
        const auto deadline = Clock::now() + 120s;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (seen_.size() >= count || Clock::now() >= deadline) return seen_;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    fs::path perch() const { return owlery() / "scout"; }
    std::string column(const std::string& sql) { return testing::SqliteProbe(perch() / "spool.db").value(sql); }

    std::optional<PerchHold> hold_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refusals_{0};  // how many messages the sink refuses before it takes them
    std::function<void()> before_answer_;  // run by the sink before it answers, set before start()
    std::mutex mutex_;
    std::vector<ReceivedMessage> seen_;
    ListenEnd end_ = ListenEnd::Stopped;
};

TEST_F(Listening, MessageSentOverTcpReachesTheSink) {
    start();
    const auto sent = send_result("scout", "boss", "  two\nlines \n");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::Sent);
    const auto messages = seen(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].id);
    EXPECT_EQ(messages[0].from, "boss");
    EXPECT_EQ(messages[0].body, "two\nlines");
    EXPECT_EQ(messages[0].via, MessageVia::Tcp);
    EXPECT_GT(messages[0].received, 0);
    EXPECT_TRUE(spooled(perch()).empty()) << "a message delivered over TCP is not also spooled";
}

// A message handed straight over is in the agent's history before its sender is answered, and the
// history has the order the agent got its messages in: one stored in the spool while the first was
// being handed over comes after it, though its row was committed first.
TEST_F(Listening, TheHistoryHoldsAMessageBeforeItsSenderIsAnsweredInTheOrderTheAgentGotIt) {
    std::atomic<bool> stored{false};
    before_answer_ = [this, &stored] {
        if (!stored.exchange(true)) {
            EXPECT_TRUE(insert_message(perch(), "writer", "stored meanwhile"));
        }
    };
    start();
    const auto sent = send_result("scout", "boss", "handed over");
    ASSERT_TRUE(sent) << sent.error();
    const auto answered = log_result({.id = "scout"});
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_FALSE(answered->entries.empty());
    EXPECT_EQ(answered->entries[0].body, "handed over");
    EXPECT_EQ(answered->entries[0].via, MessageVia::Tcp);

    std::vector<std::string> got;
    for (const ReceivedMessage& message : seen(2)) got.push_back(message.body);
    EXPECT_EQ(got, (std::vector<std::string>{"handed over", "stored meanwhile"}));
    const auto logged = log_result({.id = "scout"});
    ASSERT_TRUE(logged) << logged.error();
    std::vector<std::string> kept;
    for (const LogEntry& entry : logged->entries) kept.push_back(entry.body);
    EXPECT_EQ(kept, got);
}

// An agent that leaves some senders' messages in its inbox (an MCP session that pushes only its
// allowed senders' messages): those are answered once stored, wait in the spool untouched, and each
// is told of once, whether it came over TCP or through the spool.
TEST_F(Listening, MessagesKeptForTheInboxWaitInTheSpoolAndAreToldOfOnce) {
    std::atomic<int> told{0};
    ListenOptions options;
    options.keep_for_inbox = [](std::string_view from) { return from == "eve"; };
    options.arrived = [&] { ++told; };
    start(options);
    for (const char* from : {"eve", "boss"}) {
        const auto sent = send_result("scout", from, std::string("from ") + from);
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->status, SendStatus::Sent) << from;
    }
    const auto messages = seen(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].from, "boss");
    ASSERT_TRUE(insert_message(perch(), "eve", "queued by eve"));  // as a sender that could not connect
    const auto deadline = Clock::now() + 30s;
    while (told < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(told, 2);
    finish();
    EXPECT_EQ(told, 2) << "a message is news once";
    EXPECT_EQ(seen(1).size(), 1u);
    // boss's message may have passed through the spool too (the hand-over busy with eve's), taken.
    EXPECT_EQ(testing::SqliteProbe(perch() / "spool.db").rows("SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id"),
              (std::vector<std::string>{"eve|from eve", "eve|queued by eve"}));
}

TEST_F(Listening, SpoolIsDrainedAtStartAndWhenTheMarkerAppears) {
    fs::create_directories(perch());
    ASSERT_TRUE(insert_message(perch(), "a", "first"));
    ASSERT_TRUE(insert_message(perch(), "", "second"));
    testing::SqliteProbe(perch() / "spool.db")
        .exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('x', 'expired', 1, 5, 7)");
    start();
    const auto early = seen(2);
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0].body, "first");
    EXPECT_EQ(early[0].id, 1);
    EXPECT_EQ(early[0].via, MessageVia::Spool);
    EXPECT_EQ(early[1].from, "");
    EXPECT_EQ(early[1].id, 2);

    ASSERT_TRUE(insert_message(perch(), "b", "third"));  // writes ".has-messages" again
    const auto later = seen(3);
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[2].body, "third");
    finish();
    EXPECT_EQ(pending_count(perch()), 0);
    // Only "delivered" changes; the expired message is never handed over nor marked.
    EXPECT_EQ(column("SELECT group_concat(delivered || ':' || deferred || ':' || ttl_seconds, ',') FROM messages"),
              "1:0:0,1:0:0,0:7:5,1:0:0");
}

TEST_F(Listening, MessageTheSinkDidNotTakeComesAgain) {
    fs::create_directories(perch());
    ASSERT_TRUE(insert_message(perch(), "a", "spooled"));
    refusals_ = 2;
    start();
    ASSERT_EQ(seen(1).size(), 1u);
    ASSERT_TRUE(send_result("scout", "b", "over tcp"));
    // Neither was taken the first time: the spooled one stayed pending, the TCP one was stored in the
    // spool (or had gone there first, the sink being busy), so both come again from there.
    const auto messages = seen(4);
    ASSERT_EQ(messages.size(), 4u);
    std::map<std::string, int> times;
    for (const ReceivedMessage& message : messages) ++times[message.body];
    EXPECT_EQ(times, (std::map<std::string, int>{{"over tcp", 2}, {"spooled", 2}}));
    const auto last_tcp = std::find_if(messages.rbegin(), messages.rend(),
                                       [](const ReceivedMessage& message) { return message.body == "over tcp"; });
    EXPECT_EQ(last_tcp->from, "b");
    EXPECT_EQ(last_tcp->via, MessageVia::Spool);
    finish();
    EXPECT_EQ(pending_count(perch()), 0);
}

// Over the limit, the frame is refused with a reset: the sender's write fails and send queues it.
TEST_F(Listening, FrameOverTheLimitArrivesThroughTheSpool) {
    start();
    const std::string body((DEFAULT_MAX_FRAME + 1024), 'm');
    const auto sent = send_result("scout", "boss", body);
    ASSERT_TRUE(sent) << sent.error();
    const auto messages = seen(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].via, MessageVia::Spool);
    EXPECT_EQ(messages[0].body.size(), body.size());
}

TEST_F(Listening, SilentOrCutShortClientsHoldUpNobody) {
    ListenOptions options;
    options.frame_timeout = 120s;  // a silent client holding the loop up would block every test below
    start(options);
    auto silent = connect_tcp(PerchHoldAccess::listener(*hold_)->address(), 2s);
    ASSERT_TRUE(silent) << silent.error();
    {
        auto cut = connect_tcp(PerchHoldAccess::listener(*hold_)->address(), 2s);
        ASSERT_TRUE(cut) << cut.error();
        ASSERT_TRUE(cut->write_all(std::string("\0\0\0\x64" "only ten..", 14), Clock::now() + 2s));
    }  // closed before the hundred bytes it announced
    const auto started = Clock::now();
    ASSERT_TRUE(send_result("scout", "boss", "through"));
    const auto messages = seen(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body, "through");
    EXPECT_LT(Clock::now() - started, 60s);
    silent->reset();
}

// Connections beyond the limit wait unaccepted, never refused; a sender left waiting too long for
// its acknowledgement stores the message itself, and the listener drops its frame: each message
// arrives once, whichever way. (A sender whose wait runs out in the moment between the listener's
// look at the connection and its acknowledgement has stored a message that is handed over too: the
// one way such a message comes twice, and then its sender's message went to the spool.)
TEST_F(Listening, ConnectionsBeyondTheLimitWaitAndEachMessageArrivesOnce) {
    ListenOptions options;
    options.max_connections = 1;
    options.frame_timeout = 5s;  // well past the senders' wait for their acknowledgement
    start(options);
    auto silent = connect_tcp(PerchHoldAccess::listener(*hold_)->address(), 2s);  // holds the only place until its limit
    ASSERT_TRUE(silent) << silent.error();
    std::this_thread::sleep_for(100ms);  // taken before the senders come
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    std::array<std::atomic<bool>, 5> queued{};
    for (int i = 0; i < 5; ++i) {
        senders.emplace_back([i, &sent, &queued] {
            const auto outcome = send_message("scout", "boss", "message " + std::to_string(i));
            if (outcome && outcome->outcome.status == SendStatus::Sent) ++sent;  // the listener is live
            if (outcome && outcome->path != SendPath::Tcp) queued[static_cast<std::size_t>(i)] = true;
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(sent, 5);
    seen(5);
    std::this_thread::sleep_for(500ms);  // a second copy would have come by now
    std::map<std::string, int> times;
    for (const ReceivedMessage& message : seen(5)) ++times[message.body];
    EXPECT_EQ(times.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const std::string body = "message " + std::to_string(i);
        if (times[body] == 2 && queued[static_cast<std::size_t>(i)]) continue;
        EXPECT_EQ(times[body], 1) << body;
    }
}

// A failing hand-over is tried again after a wait that doubles, three times in all, then the
// message is parked: later arrivals do not run it again.
TEST_F(Listening, FailingHandOverIsRetriedWithABoundThenParked) {
    fs::create_directories(perch());
    for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(insert_message(perch(), "x", body));
    refusals_ = 1000;
    ListenOptions options;
    options.retry_backoff = 20ms;
    start(options);
    ASSERT_EQ(seen(9).size(), 9u);
    ASSERT_TRUE(send_result("scout", "x", "d"));  // refused too: stored, tried twice more
    ASSERT_EQ(seen(12).size(), 12u);
    std::this_thread::sleep_for(1s);  // far beyond every wait: nothing more is tried
    std::map<std::string, int> tries;
    for (const ReceivedMessage& message : seen(12)) ++tries[message.body];
    EXPECT_EQ(tries, (std::map<std::string, int>{{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}}));
    finish();
    EXPECT_EQ(column("SELECT group_concat(delivered || ':' || deferred, ',') FROM messages"), "0:3,0:3,0:3,0:3");
    EXPECT_EQ(pending_count(perch()), 4) << "parked messages still wait, for the inbox";
}

// Parked messages are seen (list, log with why), handed back by retry to the running listener, and
// tried once more by a listener started again.
TEST_F(Listening, ParkedMessagesAreShownHandedBackAndTriedAgainAtTheNextStart) {
    fs::create_directories(perch());
    for (const char* body : {"a", "b"}) ASSERT_TRUE(insert_message(perch(), "x", body));
    refusals_ = 6;  // each is refused three times, and parked
    ListenOptions options;
    options.retry_backoff = 20ms;
    start(options);
    ASSERT_EQ(seen(6).size(), 6u);
    const auto parked_in_list = [] {
        const ListOutcome listed = list_result(false, false, false);
        return listed.offline.empty() && listed.online.size() == 1 ? listed.online[0].parked : std::uint64_t{99};
    };
    const auto waits = Clock::now() + 30s;
    while (parked_in_list() != 2 && Clock::now() < waits) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(parked_in_list(), 2u);
    const auto logged = log_result({.id = "scout"});
    ASSERT_TRUE(logged) << logged.error();
    ASSERT_EQ(logged->entries.size(), 2u);
    for (const LogEntry& entry : logged->entries) {
        EXPECT_EQ(entry.parked, 3) << entry.body;
        EXPECT_EQ(entry.failure, "refused by the test") << entry.body;
    }
    EXPECT_TRUE(render_json(logged->entries[0]).value().ends_with(R"("waiting":true,"parked":3,"failure":"refused by the test"})"));

    // Handed back: the running listener, whose sink now takes them, hands both over.
    const auto retried = retry_parked("scout");
    ASSERT_TRUE(retried) << retried.error();
    ASSERT_EQ(retried->retried.size(), 1u);
    EXPECT_EQ(retried->retried[0].messages, 2);
    ASSERT_EQ(seen(8).size(), 8u);
    finish();
    EXPECT_EQ(pending_count(perch()), 0);
    EXPECT_EQ(retry_parked("scout")->retried.size(), 0u) << "nothing parked is left";
}

TEST_F(Listening, ListenerStartedAgainTriesEachParkedMessageOnce) {
    fs::create_directories(perch());
    for (const char* body : {"taken", "refused again"}) ASSERT_TRUE(insert_message(perch(), "x", body));
    testing::SqliteProbe(perch() / "spool.db").exec("UPDATE messages SET deferred = 3");
    before_answer_ = [this] { refusals_ = seen_.back().body == "taken" ? 0 : 1; };
    ListenOptions options;
    options.retry_backoff = 20ms;
    start(options);
    ASSERT_EQ(seen(2).size(), 2u);
    std::this_thread::sleep_for(1s);  // far beyond every wait: the refused one is not tried again
    EXPECT_EQ(seen(2).size(), 2u);
    finish();
    EXPECT_EQ(column("SELECT group_concat(delivered || ':' || deferred, ',') FROM messages"), "1:3,0:4");
}

// A listener and inbox readers on one perch: each message is handed over by exactly one of them.
TEST_F(Listening, ListenerAndInboxNeverHandOverTheSameMessage) {
    fs::create_directories(perch());
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(insert_message(perch(), "x", "m" + std::to_string(i)));
    std::vector<std::string> by_inbox;
    std::thread reader([&] {
        for (int round = 0; round < 50; ++round) {
            const auto waiting = read_inbox("scout");
            if (!waiting) continue;
            for (const ReceivedMessage& message : *waiting) {
                const auto taken = take_from_inbox("scout", *message.id);
                if (taken && *taken) by_inbox.push_back(message.body);
            }
        }
    });
    start();
    reader.join();
    const auto deadline = Clock::now() + 30s;
    while (seen(0).size() + by_inbox.size() < 30 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    finish();
    std::map<std::string, int> times;
    for (const ReceivedMessage& message : seen(0)) ++times[message.body];
    for (const std::string& body : by_inbox) ++times[body];
    EXPECT_EQ(times.size(), 30u);
    for (const auto& [body, count] : times) EXPECT_EQ(count, 1) << body;
    EXPECT_EQ(pending_count(perch()), 0);
}

// The spool locked by another process just as the sink refuses a message: the claim cannot be
// given back then, and is given back once the lock is gone, while the listener runs on.
TEST_F(Listening, ClaimTheSpoolRefusedToEndIsEndedLater) {
    fs::create_directories(perch());
    ASSERT_TRUE(insert_message(perch(), "x", "refused while locked"));
    refusals_ = 1;
    testing::SqliteProbe other(perch() / "spool.db");
    std::thread holder;
    before_answer_ = [&] {
        if (holder.joinable()) return;
        other.exec("BEGIN IMMEDIATE");
        holder = std::thread([&] {
            std::this_thread::sleep_for(BUSY_TIMEOUT + 3s);  // the listener's give-back waits its busy timeout, and fails
            other.exec("COMMIT");
        });
    };
    ListenOptions options;
    options.retry_backoff = 20ms;
    start(options);
    const auto messages = seen(2);
    holder.join();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].body, "refused while locked");
    finish();
    EXPECT_EQ(column("SELECT delivered || ':' || deferred FROM messages"), "1:1");
}

// A message claimed by a reader that died before it finished waits again: the next listener takes it.
TEST_F(Listening, MessageClaimedByAReaderThatEndedComesAgain) {
    fs::create_directories(perch());
    ASSERT_TRUE(insert_message(perch(), "x", "half shown"));
    testing::ChildProcess reader(testing::sleeper_program(), {"0"});
    reader.wait();
    const std::int64_t claim_of_ended = -static_cast<std::int64_t>(reader.pid());
    testing::SqliteProbe(perch() / "spool.db").exec("UPDATE messages SET delivered = " + std::to_string(claim_of_ended));
    EXPECT_EQ(pending_count(perch()), 0) << "a claimed message is taken, to readers that only count";
    start();
    const auto messages = seen(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body, "half shown");
}

// A frame of no bytes (no sender of ours writes one, any peer may) is a message like any other:
// taken at once and answered, not left waiting for bytes that never come.
TEST_F(Listening, EmptyFrameIsTakenAndAnswered) {
    start();
    auto peer = connect_tcp(PerchHoldAccess::listener(*hold_)->address(), 2s);
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_TRUE(peer->write_all(std::string("\0\0\0\0", 4), Clock::now() + 2s));
    char answer = 0;
    const auto got = peer->read_some(std::span<char>(&answer, 1), Clock::now() + 30s);
    ASSERT_TRUE(got && *got && **got == 1u);
    EXPECT_EQ(answer, '\x06');
    const auto messages = seen(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body, "");
}

TEST_F(Listening, PoisonEndsTheLoop) {
    start();
    std::ofstream(perch() / "poison").close();
    loop_.join();
    EXPECT_EQ(end_, ListenEnd::Poisoned);
    EXPECT_FALSE(fs::exists(perch() / "ready")) << "withdrawn on the way out";
    EXPECT_TRUE(registry_ids().empty());
}

}  // namespace
}  // namespace kiv
