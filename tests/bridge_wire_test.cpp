// What crosses the bridges and what owl says to its own: the id@host form, the messages a bridge
// reads from NATS (anything may be published there), the requests its loopback door reads, with
// their limits, over real sockets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_door.h"
#include "bridge/bridge_hosts.h"
#include "bridge/bridge_intake.h"
#include "bridge/bridge_message.h"
#include "delivery/bridge_link.h"
#include "delivery/bridge_wire.h"
#include "kiv/remote_target.h"
#include "kiv/listen.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "platform/net.h"
#include "platform/socket_address.h"
#include "support/home_fixture.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The split is at the last at sign, so a@b@laptop_2 gives the id a@b and the host laptop_2. A
// target with an empty side, a host with a dot or an id that is a path gives no result at all. The
// host may have 64 characters; one of 65 is refused.
TEST(RemoteTarget, SplitsAtTheLastAtWhenTheHostIsABridgesName) {
    struct Case {
        std::string target;
        const char* id;  // nullptr: not another machine's agent
        const char* host;
    };
    const std::vector<Case> cases{
        {"scout@gpu-box", "scout", "gpu-box"},
        {"a@b@laptop_2", "a@b", "laptop_2"},
        {"scout", nullptr, nullptr},
        {"scout@", nullptr, nullptr},
        {"@gpu-box", nullptr, nullptr},
        {"scout@gpu.box", nullptr, nullptr},
        {"../x@gpu-box", nullptr, nullptr},
        {"scout@" + std::string(64, 'h'), "scout", "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"},
        {"scout@" + std::string(65, 'h'), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const auto split = remote_target(c.target);
        // The continue is needed as well as the check: comparing a string with a null pointer
        // further down would be undefined.
        if (c.id == nullptr) {
            EXPECT_FALSE(split) << c.target;
            continue;
        }
        ASSERT_TRUE(split) << c.target;
        EXPECT_EQ(split->id, c.id);
        EXPECT_EQ(split->host, c.host);
    }
}

TEST(RemoteTarget, ARingsIdFromAnotherMachineIsStillARingsId) {
    // The host after the at sign has to be valid too: with lap.top the whole id stops counting as
    // a ring's, though the part before it is unchanged.
    EXPECT_TRUE(is_ring_reply_id("boss-ring-4242-0"));
    EXPECT_TRUE(is_ring_reply_id("boss-ring-4242-0@laptop"));
    EXPECT_FALSE(is_ring_reply_id("boss-ring-4242-0@lap.top"));
    EXPECT_FALSE(is_ring_reply_id("boss@laptop"));
}

TEST(BridgeMessage, ReadsBackWhatABridgeWrites) {
    const BridgeMessage sent{"scout", "alice-ring-1-0@laptop", "alice@laptop", "line one\nline two\n"};
    // The subject names the receiving machine first and the sending one last. That last part has
    // to match the machine in from and caller, here laptop in all three.
    const auto read = decode_bridge_message(message_subject("gpu-box", "laptop"), encode_bridge_message(sent));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->to, "scout");
    EXPECT_EQ(read->from, "alice-ring-1-0@laptop");
    EXPECT_EQ(read->caller, "alice@laptop");
    // Only the first line feed divides head from text, so later ones, the final one included,
    // arrive unchanged.
    EXPECT_EQ(read->text, "line one\nline two\n");
    // A sender that gave no id is named by its machine alone.
    EXPECT_TRUE(decode_bridge_message("kiv.msg.gpu-box.laptop", R"({"to":"scout","from":"@laptop"})" "\nhi"));
    EXPECT_EQ(subject_origin("kiv.msg.gpu-box.laptop"), "laptop");
}

// What a bridge holds while a message waits for its agent: the head read out, the text where it
// came, not a copy of it.
TEST(BridgeMessage, ReadInPlaceItsTextStaysInThePayload) {
    const std::string payload = encode_bridge_message({"scout", "alice@laptop", std::nullopt, "line one\nline two\n"});
    const auto read = decode_bridge_message_view(message_subject("gpu-box", "laptop"), payload);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->to, "scout");
    EXPECT_EQ(read->from, "alice@laptop");
    EXPECT_EQ(read->caller, std::nullopt);
    EXPECT_EQ(read->text, "line one\nline two\n");
    EXPECT_EQ(read->text.data(), payload.data() + payload.size() - read->text.size());
}

TEST(BridgeMessage, DropsWhatABridgeDoesNotWriteWhole) {
    struct Case {
        const char* what;
        std::string payload;
    };
    // A head that is valid for the subject used below, so a case built on it can fail only by its
    // text or by its size.
    const std::string head = R"({"to":"scout","from":"m@evil"})";
    // Each payload breaks one rule. In the raw string with m\nX the \n is a JSON escape, so the
    // head stays one line and the line feed appears only once the JSON is read. The blanks before
    // the oversized head are legal JSON, which leaves its length as the reason for refusal. Text
    // made of blanks counts as empty.
    const std::vector<Case> cases{
        {"no head line", "text"},
        {"head not JSON", "{\"to\":\nx"},
        {"head not an object", "[1]\nx"},
        {"no target", R"({"from":"m@evil"})" "\nx"},
        {"target not text", R"({"to":7,"from":"m@evil"})" "\nx"},
        {"target a path", R"({"to":"../scout","from":"m@evil"})" "\nx"},
        {"sender without machine", R"({"to":"scout","from":"m"})" "\nx"},
        {"sender with a line feed", R"({"to":"scout","from":"m\nX@evil"})" "\nx"},
        {"asker without machine", R"({"to":"scout","from":"m@evil","caller":"m"})" "\nx"},
        {"text not UTF-8", head + "\n\xc3("},
        {"text empty", head + "\n  \n"},
        {"text longer than a frame", head + "\n" + std::string(DEFAULT_MAX_FRAME + 1, 'x')},
        {"head beyond its limit", std::string(BRIDGE_HEAD_LIMIT + 1, ' ') + head + "\nx"},
        {"sender of another machine", R"({"to":"scout","from":"boss@laptop"})" "\nx"},
        {"asker of another machine", R"({"to":"scout","from":"m@evil","caller":"boss@laptop"})" "\nx"},
    };
    // The subject is fixed to the origin evil, so the last two cases, which claim laptop in from
    // or in caller, show that a message cannot speak for a machine other than the one its subject
    // names.
    for (const Case& c : cases) EXPECT_FALSE(decode_bridge_message("kiv.msg.gpu-box.evil", c.payload)) << c.what;
    // The subject must say where the message came from.
    for (const char* subject : {"kiv.msg.gpu-box", "kiv.msg.gpu-box.ev.il", "kiv.other.gpu-box.evil", ""}) {
        // The payload is good here, so the subject alone decides: too few parts, one part too
        // many, another prefix, or nothing.
        EXPECT_FALSE(decode_bridge_message(subject, head + "\nx")) << subject;
    }
}

// A receipt goes to the machine the message came from, from the machine it was for, and nowhere
// else whatever the message names.
TEST(BridgeMessage, ReceiptsGoOnlyToTheReceiptSubjectOfTheirPair) {
    EXPECT_EQ(receipt_subject("laptop", "gpu-box", "0123abcd"), "kiv.receipt.laptop.gpu-box.0123abcd");
    EXPECT_EQ(receipts_for("laptop"), "kiv.receipt.laptop.>");
    EXPECT_TRUE(is_receipt_subject(receipt_subject("laptop", "gpu-box", "0123abcd"), "laptop", "gpu-box"));
    for (const char* subject : {"kiv.msg.laptop", "kiv.receipt.laptop", "kiv.receipt.laptop.0123abcd", "kiv.receipt.laptop.gpu-box",
                                "kiv.receipt.laptop.gpu-box.", "kiv.receipt.laptop.gpu-box.>", "kiv.receipt.laptop.gpu-box.*",
                                "kiv.receipt.laptop.gpu-box.a.b", "kiv.receipt.build-box.gpu-box.0123abcd",
                                "kiv.receipt.laptop.build-box.0123abcd", "$JS.API.STREAM.DELETE.KIV_MESSAGES", "kiv.receipt..x"}) {
        EXPECT_FALSE(is_receipt_subject(subject, "laptop", "gpu-box")) << subject;
    }
    EXPECT_FALSE(is_receipt_subject(receipt_subject("laptop", "gpu-box", std::string(300, 'a')), "laptop", "gpu-box"));
}

TEST(BridgeWire, RequestsAndAnswersReadBack) {
    const BridgeSendRequest request{"scout", "gpu-box", "alice", "alice", 42};
    std::string line = bridge_send_line(request);
    ASSERT_TRUE(line.ends_with('\n'));
    line.pop_back();
    const auto read = parse_bridge_request(line);
    ASSERT_TRUE(read && read->send) << (read ? "" : read.error());
    EXPECT_EQ(read->send->to, "scout");
    EXPECT_EQ(read->send->host, "gpu-box");
    EXPECT_EQ(read->send->caller, "alice");
    EXPECT_EQ(read->send->length, 42u);
    EXPECT_FALSE(read->send->id);
    BridgeSendRequest with_id = request;
    with_id.id = "retry-7";
    std::string id_line = bridge_send_line(with_id);
    id_line.pop_back();
    EXPECT_EQ(parse_bridge_request(id_line)->send->id, "retry-7");
    std::string hosts = bridge_hosts_line();
    hosts.pop_back();
    const auto hosts_request = parse_bridge_request(hosts);
    ASSERT_TRUE(hosts_request);
    EXPECT_FALSE(hosts_request->send);

    for (const char* bad : {"", "{}", R"({"op":"format"})", R"({"op":"send","to":"../x","host":"h","from":"a","length":1})",
                            R"({"op":"send","to":"x","host":"h.h","from":"a","length":1})",
                            R"({"op":"send","to":"x","host":"h","from":"a","length":-1})",
                            R"({"op":"send","to":"x","host":"h","from":"a","id":"a b","length":1})",
                            R"({"op":"send","to":"x","host":"h","from":"a","id":"","length":1})",
                            R"({"op":"send","to":"x","host":"h","from":"a","id":7,"length":1})"}) {
        EXPECT_FALSE(parse_bridge_request(bad)) << bad;
    }

    for (const RemoteStatus status : {RemoteStatus::Sent, RemoteStatus::Queued, RemoteStatus::NoPerch}) {
        std::string answer = bridge_status_answer(status);
        answer.pop_back();
        EXPECT_EQ(parse_status_answer(answer), status) << answer;
    }
    std::string refused = bridge_error_answer("not connected");
    refused.pop_back();
    EXPECT_EQ(parse_status_answer(refused).error(), "not connected");

    const std::vector<HostEntry> listed{{"gpu-box", 1'800'000'000, {{"scout", 2, "listener", true, false, std::nullopt, {"ops"}}}}};
    std::string answer = bridge_hosts_answer(listed);
    answer.pop_back();
    const auto read_hosts = parse_hosts_answer(answer);
    ASSERT_TRUE(read_hosts);
    ASSERT_EQ(read_hosts->size(), 1u);
    EXPECT_EQ((*read_hosts)[0].host, "gpu-box");
    EXPECT_EQ((*read_hosts)[0].seen, 1'800'000'000);
    ASSERT_EQ((*read_hosts)[0].agents.size(), 1u);
    EXPECT_EQ((*read_hosts)[0].agents[0].id, "scout");
    EXPECT_EQ((*read_hosts)[0].agents[0].pending, 2u);
    EXPECT_EQ((*read_hosts)[0].agents[0].groups, std::vector<std::string>{"ops"});
}

// What another machine says of its agents is shown here: an entry whose id could name no perch or
// holds what a terminal acts on is left out, and so is a group that breaks the group rule.
TEST(BridgeWire, AnotherMachinesAgentsAreCheckedBeforeTheyAreShown) {
    const auto entry = [](const std::string& id, const std::string& state, const nlohmann::json& groups) {
        return nlohmann::json{{"id", id}, {"pending", 0u}, {"state", state}, {"online", true}, {"is_live", true}, {"groups", groups}};
    };
    // The entry called fine has a good id and is dropped for the escape sequence in its state
    // alone. Bytes beyond ASCII are no reason to drop one, so the accented id stays. A bad group
    // costs the entry just that group: scout is kept with ops.
    const nlohmann::json agents = nlohmann::json::array({
        entry("scout", "listener", {"ops", "bad group", "x\x1b[2J"}),
        entry("../etc", "listener", nlohmann::json::array()),
        entry("a/b", "listener", nlohmann::json::array()),
        entry("", "listener", nlohmann::json::array()),
        entry("evil\x1b]0;owned\x07", "listener", nlohmann::json::array()),
        entry("tab\there", "listener", nlohmann::json::array()),
        entry("fine", "listener\x1b[31m", nlohmann::json::array()),
        entry("caf\xC3\xA9", "touch", nlohmann::json::array()),
    });
    // Dropping entries is not an error: the call succeeds with those that remain, in their
    // original order, which is why front() below is scout.
    const auto read = read_host_agents(agents);
    ASSERT_TRUE(read);
    std::vector<std::string> kept;
    for (const ListEntry& agent : *read) kept.push_back(agent.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"scout", "caf\xC3\xA9"}));
    EXPECT_EQ(read->front().groups, std::vector<std::string>{"ops"});
}

// Writes `bytes` to the door and reads what comes back until it closes: the answer, or nothing when
// the door reset the connection.
std::string ask(const BridgeDoor& door, const std::string& bytes) {
    auto connection = connect_tcp(*parse_socket_address(door.address()), 5s);
    EXPECT_TRUE(connection) << connection.error();
    // EXPECT does not leave the function, so this return keeps the absent connection from being
    // used. The write that follows may fail when the door refuses early; its result is ignored and
    // what can be read back decides.
    if (!connection) return {};
    (void)connection->write_all(bytes, Clock::now() + 10s);
    std::string answer;
    std::array<char, 4096> buffer{};
    while (true) {
        const auto got = connection->read_some(buffer, Clock::now() + 30s);
        // The order matters, as each test guards the dereference in the next. An error, an empty
        // result and a count of zero all end the loop, so a reset gives whatever had arrived by
        // then, possibly nothing.
        if (!got || !*got || **got == 0) return answer;
        answer.append(buffer.data(), **got);
    }
}

class BridgeLink : public testing::HomeTest {};

// Looking for the home's bridge is a read: a home where none ever ran gains no folder from it, and
// a send to another machine says that no bridge runs.
TEST_F(BridgeLink, LookingForTheBridgeMakesNothing) {
    EXPECT_FALSE(running_bridge(testing::env_home()));
    const auto sent = send_message("scout@laptop", "boss", "hi");
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message.find("no bridge runs"), std::string::npos) << sent.error().message;
    EXPECT_FALSE(std::filesystem::exists(home() / "bridge"));
}

TEST(BridgeDoor, AnswersEachRequestWithinItsLimits) {
    std::vector<std::string> texts;
    std::mutex mutex;
    // The handler notes each text it is given, so the list shows at the end which requests got as
    // far as the handler. The lock covers calls made from a thread other than the test's.
    auto door = BridgeDoor::open([&](const BridgeRequestHead& request, std::string_view text) {
        const std::lock_guard lock(mutex);
        texts.emplace_back(text);
        return request.send ? bridge_status_answer(RemoteStatus::Sent) : bridge_hosts_answer({});
    });
    ASSERT_TRUE(door) << door.error();
    EXPECT_TRUE((*door)->address().starts_with("127.0.0.1:"));

    const std::string text = "hello\nthere";
    // The text follows its request line directly. Its announced length is 11: five letters, a line
    // feed and five letters.
    EXPECT_EQ(ask(**door, bridge_send_line({"scout", "gpu-box", "alice", std::nullopt, text.size()}) + text),
              bridge_status_answer(RemoteStatus::Sent));
    EXPECT_EQ(ask(**door, bridge_hosts_line()), bridge_hosts_answer({}));
    // Refused before any of it is read: a text longer than a frame, a request that is not one.
    EXPECT_NE(ask(**door, bridge_send_line({"scout", "gpu-box", "alice", std::nullopt, DEFAULT_MAX_FRAME + 1})).find("longer than a frame"),
              std::string::npos);
    // Unlike the endless line below, a complete line that is no valid request does get an answer,
    // one that carries an error.
    EXPECT_NE(ask(**door, "{\"op\":\"format\"}\n").find("\"error\""), std::string::npos);
    // A line with no end within its limit is cut off unanswered.
    EXPECT_EQ(ask(**door, std::string(BRIDGE_REQUEST_LINE_LIMIT + 70'000, 'x')), "");
    const std::lock_guard lock(mutex);
    // Five requests were made and two reached the handler: the send with its text and the hosts
    // request with an empty one. The three refused left no entry.
    EXPECT_EQ(texts, (std::vector<std::string>{text, ""}));
}

// A full door keeps what comes beyond its connections waiting, each answered once a request being
// served is done; none is closed unanswered.
TEST(BridgeDoor, RequestsBeyondItsConnectionsWaitTheirTurn) {
    // The handler holds references to these, so they are declared before the door and outlive it.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t entered = 0;
    bool released = false;
    auto door = BridgeDoor::open([&](const BridgeRequestHead&, std::string_view) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        // Waiting gives up the mutex, which lets further handlers enter and be counted while this
        // one holds its place. The 120 seconds bound the wait should the release never come.
        changed.wait_for(lock, 120s, [&] { return released; });
        return bridge_hosts_answer({});
    });
    ASSERT_TRUE(door) << door.error();
    constexpr std::size_t kBeyond = 5;
    // Sized in full before the threads start, so nothing moves and each thread writes to its own
    // element without a lock.
    std::vector<std::string> answers(BridgeDoor::kBridgeDoorConnections + kBeyond);
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is shared
        // by reference, which the joins below make valid.
        askers.emplace_back([&, i] { answers[i] = ask(**door, bridge_hosts_line()); });
    }
    {
        std::unique_lock lock(mutex);
        // EXPECT rather than ASSERT matters here: returning early would destroy threads not yet
        // joined, and that ends the whole program.
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return entered == BridgeDoor::kBridgeDoorConnections; }));
    }
    // Time for a door that closed what it had no room for to do so (it looks every 200 ms).
    std::this_thread::sleep_for(1s);
    {
        const std::lock_guard lock(mutex);
        // The count is still the same after the pause, so the five extra requests have not entered
        // the handler while the others hold their places.
        EXPECT_EQ(entered, BridgeDoor::kBridgeDoorConnections) << "no more served at once than the door's connections";
        released = true;
    }
    // This wakes the handlers already waiting. Those that enter later find released set and return
    // without waiting.
    changed.notify_all();
    for (std::thread& asker : askers) asker.join();
    // The extra askers must get the full answer as well; a connection closed on them would have
    // left an empty string.
    for (const std::string& answer : answers) EXPECT_EQ(answer, bridge_hosts_answer({}));
}

// Deliveries to different agents run at once; each agent's in the order they came; what still waits
// when the queue ends is dropped, in order.
TEST(DeliveryQueue, RunsAgentsAtOnceAndEachInOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<int> order;
    std::vector<std::string> done;
    {
        DeliveryQueue queue(4);
        queue.add("stuck", 10, [&] {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 60s, [&] { return released; });
            done.emplace_back("stuck");
        }, nullptr);
        for (int n = 0; n < 50; ++n) {
            queue.add("busy", 1, [&, n] {
                const std::lock_guard lock(mutex);
                order.push_back(n);
            }, nullptr);
        }
        queue.add("free", 1, [&] {
            const std::lock_guard lock(mutex);
            done.emplace_back("free");
            changed.notify_all();
        }, nullptr);
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return done.size() == 1; })) << "an agent's work waited behind another's";
            EXPECT_EQ(done, std::vector<std::string>{"free"});
        }
        // Held: the stuck work, and its bytes.
        EXPECT_TRUE(queue.wait_for_room(1, 10, 10s));
        EXPECT_FALSE(queue.wait_for_room(0, 100, 100ms));
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        EXPECT_TRUE(queue.wait_until_idle(60s));
    }
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);

    std::vector<int> dropped;
    {
        DeliveryQueue idle(0);  // no thread: nothing is served
        for (int n = 0; n < 3; ++n) idle.add("a", 1, [] { FAIL() << "served"; }, [&dropped, n] { dropped.push_back(n); });
    }
    EXPECT_EQ(dropped, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kiv
