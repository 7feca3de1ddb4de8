/*
 * Checks how a message reaches an agent's perch: over TCP to the address known for it, or into the
 * perch's SQLite spool when the frame is not taken. The tests build perch directories and registry
 * rows, point them at local peers or at an address that refuses, send, and then compare the
 * outcome with what the peers received and what the spool and registry hold. Status and path are
 * checked apart, because a message for a live target can still end up in the spool. Perch,
 * registration and peer must be in place before the send, since they decide its outcome.
 */
#include "delivery/delivery.h"
#include "kiv/send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/registry.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/frame_peer.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/tcp_server.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using testing::info_text;
using testing::make_perch;
using testing::TcpServer;

class Send : public testing::HomeTest {
protected:
    // Turns an error into a failed expectation and a NoPerch outcome with an empty target, so that
    // a test can go on after it. error() is read only on failure, as gtest evaluates the streamed
    // part only then. Tests that expect an error call send_result themselves.
    SendOutcome send(const std::string& target, const std::string& from, const std::string& body) {
        auto result = send_result(target, from, body);
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(SendOutcome{"", SendStatus::NoPerch, false});
    }
    // A row without an address registers no agent, so there is no registration to keep and the
    // answer is false whatever the flag says.
    static bool row_stays_expected(const std::string& address, bool stays) { return !address.empty() && stays; }
    // Counts direct children only, by walking from the first entry to the default-constructed end
    // iterator. The iterator's constructor throws if the owlery directory does not exist.
    std::size_t owlery_entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(owlery()), {}));
    }
};

TEST_F(Send, UnknownTargetIsNoPerchAndTouchesNothing) {
    const SendOutcome outcome = send("nonexistent-test-perch-xyz", "test-from", "hello");
    EXPECT_EQ(outcome.target, "nonexistent-test-perch-xyz");
    EXPECT_EQ(outcome.status, SendStatus::NoPerch);
    EXPECT_FALSE(outcome.queued);
    EXPECT_EQ(owlery_entries(), 0u);  // no perch, spool or registry
}

// The perch named a exists, so a target joined to the owlery path unchecked, such as ../owlery/a,
// would reach it and give something other than NoPerch.
TEST_F(Send, TargetThatIsNotOnePathComponentIsNoPerch) {
    make_perch(owlery() / "a", info_text(1));
    using namespace std::string_literals;
    // The s suffix keeps all three characters of a\0b. As a plain C string it would end at the NUL
    // and name the existing perch a.
    for (const std::string& target : {""s, "."s, ".."s, "a/b"s, "a\\b"s, "C:x"s, "a\0b"s, "../owlery/a"s}) {
        const SendOutcome outcome = send(target, "x", "hello");
        EXPECT_EQ(outcome.status, SendStatus::NoPerch) << target;
        EXPECT_EQ(outcome.target, target);
    }
    EXPECT_TRUE(spooled(owlery() / "a").empty());
    EXPECT_FALSE(fs::exists(home() / "a"));
}

// A body of spaces, tabs and line breaks counts as empty. That is settled before a spool is
// created, so no database file appears.
TEST_F(Send, EmptyBodyToAnExistingPerchIsEmptyMessageWithoutASpool) {
    make_perch(owlery() / "scout", "");
    EXPECT_EQ(send("scout", "x", " \t\r\n").status, SendStatus::EmptyMessage);
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "spool.db"));
}

// Both conditions hold here, no perch and a blank body, which fixes the order of the checks: a
// missing target is reported before the body is judged.
TEST_F(Send, MissingPerchWinsOverAnEmptyBody) {
    EXPECT_EQ(send("scout", "x", "   ").status, SendStatus::NoPerch);
}

// The process in the info file runs, yet without the ready marker the target does not count as
// live, so the message waits. The body "  hi\n" is stored trimmed, as hi.
TEST_F(Send, PerchWithoutReadyMarkerIsQueuedIntoItsSpool) {
    make_perch(owlery() / "scout", info_text(testing::running_pid()));
    const SendOutcome outcome = send("scout", "boss", "  hi\n");
    EXPECT_EQ(outcome.status, SendStatus::Queued);
    EXPECT_TRUE(outcome.queued);
    EXPECT_EQ(spooled(owlery() / "scout"), std::vector<std::string>{"boss|hi"});
    testing::SqliteProbe probe(owlery() / "scout" / "spool.db");
    // The probe joins columns with a bar, so 0|0|0 says that all three columns of the new row
    // start at zero.
    EXPECT_EQ(probe.value("SELECT ttl_seconds, delivered, deferred FROM messages"), "0|0|0");
    EXPECT_TRUE(fs::exists(owlery() / "scout" / ".has-messages"));
}

// The info file a ring's answer perch has: state touch, acknowledging, its address in it.
std::string answer_perch(std::uint32_t pid, const std::string& address) {
    std::string info = testing::acknowledging(info_text(pid, "touch"));
    // The address is spliced in as text before the last closing brace. The piece begins with a
    // comma, so the object must already have a member for the result to be valid JSON.
    info.insert(info.rfind('}'), R"(,"answer_address":")" + address + "\"");
    return info;
}

// The path says which way the message went; the status says whether the target was live, wherever
// the message then went.
TEST_F(Send, PathFollowsTheDeliveryAndStatusTheLiveness) {
    // Each peer serves one row of the table, so the frame lists compared at the end show that a
    // row's message reached its own peer once and no other.
    testing::FramePeer acknowledging_peer(testing::FramePeer::Answer::Acknowledge);
    testing::FramePeer late_peer(testing::FramePeer::Answer::Acknowledge);
    testing::FramePeer unanswering_peer(testing::FramePeer::Answer::Never);
    TcpServer plain_peer(TcpServer::Mode::Recording);  // reads the frame and gives no acknowledgement
    // Ended, not yet reaped: its id still names a process object, which no longer runs.
    testing::ChildProcess unreaped(testing::sleeper_program(), {"0"});
    // Waiting for the end matters: while the child still ran, its row would count as live and come
    // out as Sent instead of Queued.
    ASSERT_TRUE(testing::process_ends(unreaped.pid()));
    const std::uint32_t running = testing::running_pid();

    struct Row {
        const char* what;
        std::string info;
        bool ready;
        std::string address;  // the registry row's; none when empty
        std::uint32_t registered_pid;
        SendStatus status;
        SendPath path;
        bool row_stays;
    };
    // The same path can come with either status. With the peer that never acknowledges, the target
    // is live, so the status is Sent although the message had to be stored; the killed process
    // gives the same SpoolUntaken with Queued. The killed one is also the only row whose
    // registration is dropped, as the row without an address has none to drop.
    const Row rows[] = {
        {"agent that acknowledges", testing::acknowledging(info_text(running)), true, acknowledging_peer.address(),
         running, SendStatus::Sent, SendPath::Tcp, true},
        {"agent of another kind, frame written", info_text(running), true, plain_peer.address(), running,
         SendStatus::Sent, SendPath::Tcp, true},
        {"agent that says it acknowledges and never does", testing::acknowledging(info_text(running)), true,
         unanswering_peer.address(), running, SendStatus::Sent, SendPath::SpoolUntaken, true},
        {"killed, not yet reaped", testing::acknowledging(info_text(unreaped.pid())), true, testing::refusing_address(),
         unreaped.pid(), SendStatus::Queued, SendPath::SpoolUntaken, false},
        {"connection refused, process running", info_text(running), true, testing::refusing_address(), running,
         SendStatus::Sent, SendPath::SpoolUntaken, true},
        {"live, no address registered", info_text(running), true, "", 0, SendStatus::Sent, SendPath::Spool, false},
        {"not ready yet, its address took it all the same", testing::acknowledging(info_text(running)), false,
         late_peer.address(), running, SendStatus::Sent, SendPath::Tcp, true},
    };
    // The peer that never acknowledges is given up on after half a second, not the production limit:
    // the peers that do acknowledge are threads of this process, which answer at once.
    Home home = testing::env_home();
    home.limits.acknowledgement = 500ms;
    for (const Row& row : rows) {
        // Each row needs a fresh perch and no old registration. Registrations are kept for the
        // owlery, not inside the perch directory, so deleting the perch alone would leave the
        // previous row's address in force.
        fs::remove_all(owlery() / "scout");
        make_perch(owlery() / "scout", row.info, row.ready);
        (void)remove_agent(owlery(), "scout");
        if (!row.address.empty()) register_agent("scout", row.address, row.registered_pid);
        const auto sent = send_message(home, "scout", "x", "hello");
        ASSERT_TRUE(sent) << row.what << ": " << sent.error();
        EXPECT_EQ(sent->outcome.status, row.status) << row.what;
        EXPECT_EQ(sent->outcome.queued, row.status == SendStatus::Queued) << row.what;
        EXPECT_EQ(sent->path, row.path) << row.what;
        const std::vector<std::string> in_spool = spooled(owlery() / "scout");
        // A message taken over TCP leaves the spool empty. On the two spool paths it must be there
        // exactly once, even when the frame was already written to a peer that did not acknowledge
        // it.
        EXPECT_EQ(in_spool.size(), row.path == SendPath::Tcp ? 0u : 1u) << row.what;
        EXPECT_EQ(registry_address(owlery(), "scout").has_value(), row_stays_expected(row.address, row.row_stays))
            << row.what;
    }
    EXPECT_EQ(send("elsewhere", "x", "hello").status, SendStatus::NoPerch);
    // The frames reached the peers byte for byte as the format has them, acknowledged or not.
    const std::string text = "__REPLY_TO__:x\nhello\n";
    EXPECT_EQ(acknowledging_peer.frames(), std::vector<std::string>{text});
    EXPECT_EQ(late_peer.frames(), std::vector<std::string>{text});
    EXPECT_EQ(unanswering_peer.frames(), std::vector<std::string>{text});
    // FramePeer hands back the text of a frame, while this server records raw bytes, so the
    // four-byte length shows here: 13 for the reply prefix, 1 for x, 5 for hello and 2 line feeds
    // make 21, or 0x15.
    EXPECT_EQ(plain_peer.received(1), std::vector<std::string>{std::string("\0\0\0\x15", 4) + text});
}

// The rule of liveness that senders and readers share decides the status of a message that went to
// the spool: a "ready" marker, and no numeric pid recorded, or a live pid, or a live parent.
TEST_F(Send, StatusOfASpooledMessageFollowsTheRuleOfLiveness) {
    testing::ChildProcess unreaped(testing::sleeper_program(), {"0"});
    ASSERT_TRUE(testing::process_ends(unreaped.pid()));
    // The pids are kept as text so that a row can put one into the info file as a bare number or,
    // with quotes added, as a JSON string.
    const std::string dead = std::to_string(unreaped.pid());
    const std::string alive = std::to_string(testing::running_pid());
    struct Row {
        const char* what;
        std::string info;  // none when empty
        bool ready;
        SendStatus status;
    };
    // A running parent is enough: with the ended child as pid and a running parent_pid the status
    // is Sent, and with the ended child in both places it is Queued. Without the marker, a running
    // pid does not help.
    const Row rows[] = {
        {"ready marker and no info file", "", true, SendStatus::Sent},
        {"ready marker, pid running", info_text(alive), true, SendStatus::Sent},
        {"ready marker, pid in text form", info_text("\"" + alive + "\""), true, SendStatus::Sent},
        {"ready marker, pid dead, parent_pid running", info_text(dead, "listener", alive), true, SendStatus::Sent},
        {"ready marker, pid dead, no parent_pid", info_text(dead), true, SendStatus::Queued},
        {"ready marker, pid and parent_pid dead", info_text(dead, "listener", dead), true, SendStatus::Queued},
        {"no ready marker, pid running", info_text(alive), false, SendStatus::Queued},
    };
    for (const Row& row : rows) {
        fs::remove_all(owlery() / "scout");
        make_perch(owlery() / "scout", row.info, row.ready);
        const auto sent = send_message("scout", "boss", "hello");
        ASSERT_TRUE(sent) << row.what << ": " << sent.error();
        EXPECT_EQ(sent->outcome.status, row.status) << row.what;
        EXPECT_EQ(sent->outcome.queued, row.status == SendStatus::Queued) << row.what;
        EXPECT_EQ(sent->path, SendPath::Spool) << row.what;
        EXPECT_EQ(spooled(owlery() / "scout"), std::vector<std::string>{"boss|hello"}) << row.what;
    }
}

TEST(SentMessageText, TellsTheStatusAndWhereTheMessageWent) {
    struct Row {
        SentMessage sent;
        std::string text;
    };
    // The remark about the spool depends on status and path together. Sent tells Spool from
    // SpoolUntaken, Queued words both alike, and Bridge gets the remark only when the message is
    // queued.
    const Row rows[] = {
        {{{"alice", SendStatus::Sent, false}, SendPath::Tcp}, "sent to alice"},
        {{{"alice", SendStatus::Sent, false}, SendPath::Spool}, "sent to alice (into its spool)"},
        {{{"alice", SendStatus::Sent, false}, SendPath::SpoolUntaken},
         "sent to alice (into its spool: its listener did not answer)"},
        {{{"alice", SendStatus::Queued, true}, SendPath::Spool}, "queued for alice (waiting in its spool)"},
        {{{"alice", SendStatus::Queued, true}, SendPath::SpoolUntaken}, "queued for alice (waiting in its spool)"},
        {{{"alice@beta", SendStatus::Sent, false}, SendPath::Bridge}, "sent to alice@beta"},
        {{{"alice@beta", SendStatus::Queued, true}, SendPath::Bridge}, "queued for alice@beta (waiting in its spool)"},
        {{{"ghost", SendStatus::NoPerch, false}, SendPath::None}, "no perch named ghost"},
        {{{"alice", SendStatus::EmptyMessage, false}, SendPath::None}, "message is empty"},
    };
    for (const Row& row : rows) EXPECT_EQ(sent_message_text(row.sent), row.text);
}

// A ring's answer perch has no registry row: its info file gives the address, while its process
// runs; a killed ring's file names a port that may be another's by now, and the answer is queued.
TEST_F(Send, AnswerPerchIsReachedAtItsInfoFilesAddressWhileItsRingRuns) {
    testing::FramePeer peer(testing::FramePeer::Answer::Acknowledge);
    testing::ChildProcess unreaped(testing::sleeper_program(), {"0"});
    ASSERT_TRUE(testing::process_ends(unreaped.pid()));
    const std::string id = "boss-ring-42-0";
    make_perch(owlery() / id, answer_perch(testing::running_pid(), peer.address()), true);
    // This test never calls register_agent, so the address can come only from the info file.
    EXPECT_EQ(send(id, "reviewer", "the answer").status, SendStatus::Sent);
    EXPECT_EQ(peer.frames(), std::vector<std::string>{"__REPLY_TO__:reviewer\nthe answer\n"});

    fs::remove_all(owlery() / id);
    // The peer still listens at this address, so a connection would succeed. It is the ended pid
    // in the info file that sends the message to the spool, and the peer's count staying at one
    // shows that no second frame went out.
    make_perch(owlery() / id, answer_perch(unreaped.pid(), peer.address()), true);
    EXPECT_EQ(send(id, "reviewer", "too late").status, SendStatus::Queued);
    EXPECT_EQ(peer.frames().size(), 1u);
    EXPECT_EQ(spooled(owlery() / id), std::vector<std::string>{"reviewer|too late"});
}

TEST_F(Send, RegisteredListenerGetsExactlyOneFrameAndTheSpoolNothing) {
    TcpServer server(TcpServer::Mode::Recording);
    make_perch(owlery() / "scout", info_text(testing::running_pid()), true);
    register_agent("scout", server.address(), testing::running_pid());

    EXPECT_EQ(send("scout", "test-from", "hello").status, SendStatus::Sent);
    const auto received = server.received(1);
    ASSERT_EQ(received.size(), 1u);
    // 0x1d is 29: 13 for the prefix, 9 for test-from, 5 for hello and 2 line feeds. The four
    // length bytes do not count themselves.
    EXPECT_EQ(received[0], std::string("\0\0\0\x1d", 4) + "__REPLY_TO__:test-from\nhello\n");
    // This peer gives no acknowledgement, but the info file does not promise one either, so a
    // written frame is enough and no copy is stored.
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "spool.db"));
}

// Without a sender the reply line is left out altogether, so the frame holds the trimmed body and
// a line feed, 2 + 1 = 3 bytes. Trimming goes beyond ASCII: the body stands between a no-break
// space (C2 A0) and an ideographic space (E3 80 80).
TEST_F(Send, EmptySenderFramesTheBodyAlone) {
    TcpServer server(TcpServer::Mode::Recording);
    make_perch(owlery() / "scout", "");
    register_agent("scout", server.address(), testing::running_pid());

    // A listener that gives no acknowledgement has the message once the frame is written.
    EXPECT_EQ(send("scout", "", "\xC2\xA0 hi \xE3\x80\x80").status, SendStatus::Sent);
    const auto received = server.received(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], std::string("\0\0\0\x03", 4) + "hi\n");
}

TEST_F(Send, RegistryRowIsDroppedOnlyWhenItsAddressRefusesAndItsProcessIsGone) {
    struct Row {
        const char* what;
        std::string address;
        std::uint32_t pid;
        bool row_stays;
    };
    // The first two rows differ only in whether the process runs, the first and third only in
    // whether the address can be tried. Each change alone is enough to keep the registration.
    const Row rows[] = {
        {"refused, process gone", testing::refusing_address(), testing::ended_pid(), false},
        {"refused, process running", testing::refusing_address(), testing::running_pid(), true},
        // No connection is tried for a name, so nothing is found unreachable.
        {"host name, process gone", "localhost:1", testing::ended_pid(), true},
    };
    for (const Row& row : rows) {
        fs::remove_all(owlery());
        make_perch(owlery() / "scout", "");
        register_agent("scout", row.address, row.pid);
        // The perch has no ready marker, so the status is Queued even where the registered process
        // runs. Keeping a registration and counting as live are separate questions.
        EXPECT_EQ(send("scout", "x", "hello").status, SendStatus::Queued) << row.what;
        EXPECT_EQ(registry_ids(), row.row_stays ? std::vector<std::string>{"scout"} : std::vector<std::string>{})
            << row.what;
        EXPECT_EQ(spooled(owlery() / "scout"), std::vector<std::string>{"x|hello"}) << row.what;
    }
}

TEST_F(Send, RegisteredListenerOnIpv6LoopbackGetsTheFrame) {
    std::unique_ptr<TcpServer> server;
    try {
        server = std::make_unique<TcpServer>(TcpServer::Mode::Recording, testing::Loopback::Ipv6);
    } catch (const std::runtime_error& error) {
        // The skip returns from the test body, so server is not null past this block.
        GTEST_SKIP() << "this system has no IPv6 loopback: " << error.what();
    }
    make_perch(owlery() / "scout", info_text(testing::running_pid()), true);
    register_agent("scout", server->address(), testing::running_pid());

    EXPECT_EQ(send("scout", "x", "hi").status, SendStatus::Sent);
    EXPECT_EQ(server->received(1), std::vector<std::string>{std::string("\0\0\0\x12", 4) + "__REPLY_TO__:x\nhi\n"});
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "spool.db"));
}

// The worker's perch is ready and records a pid, but it lies only in its parent's nested
// directory. The target is looked up directly in the owlery, so the name is unknown.
TEST_F(Send, NestedOnlyWorkerIsNoPerch) {
    make_perch(owlery() / "scout" / "nested" / "scout-w2", info_text(1), true);
    EXPECT_EQ(send("scout-w2", "x", "hello").status, SendStatus::NoPerch);
}

// The flat perch makes the target known, but the message is stored in the nested perch, below the
// part of the id before -w2. The test makes only the flat one, so the nested directory comes into
// being with the send.
TEST_F(Send, WorkerWithAFlatPerchIsSpooledIntoItsNestedPerch) {
    make_perch(owlery() / "scout-w2", "");
    EXPECT_EQ(send("scout-w2", "x", "hello").status, SendStatus::Queued);
    EXPECT_EQ(spooled(owlery() / "scout" / "nested" / "scout-w2"), std::vector<std::string>{"x|hello"});
    EXPECT_FALSE(fs::exists(owlery() / "scout-w2" / "spool.db"));
}

TEST_F(Send, MessageThatCannotBeStoredAnywhereIsAnError) {
    fs::create_directories(owlery());
    // The path exists, so the target is not reported as NoPerch, but a regular file cannot contain
    // a spool. With no listener registered either, the send must return an error instead of an
    // outcome.
    testing::write_file(owlery() / "scout", "a file where the perch should be");
    const auto result = send_result("scout", "x", "hello");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::Storage);
    EXPECT_NE(result.error().message.find("scout"), std::string::npos) << result.error();
}

TEST_F(Send, ReceiverThatNeverReadsCannotHoldSendUpAndKeepsItsRow) {
    TcpServer server(TcpServer::Mode::Silent);
    make_perch(owlery() / "scout", "");
    // Even with its process gone: a connection was made, so the agent was reachable.
    register_agent("scout", server.address(), testing::ended_pid());
    // 32 << 20 is 33,554,432 bytes, so the write cannot finish while nobody reads.
    const std::string body(32 << 20, 'm');  // far more than the socket buffers hold

    // The write gives up at the connect limit, made short here: what is looked at is that it gives up.
    Home home = testing::env_home();
    home.limits.connect = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto sent = send_result(home, "scout", "x", body);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::Queued);
    const auto took = std::chrono::steady_clock::now() - started;
    // A send held up by the receiver would never return. The bound leaves room for what follows the
    // write's own limit: storing 32 MiB in the spool took up to 20 s under wine on a busy machine.
    EXPECT_LT(took, std::chrono::seconds(90)) << "send hung on the silent receiver";

    testing::SqliteProbe probe(owlery() / "scout" / "spool.db");
    // SQLite is asked for the length, 33554432, instead of the body itself. For text, length()
    // counts characters, which equals the bytes here because the body is plain ASCII.
    EXPECT_EQ(probe.value("SELECT from_id, length(body) FROM messages"), "x|" + std::to_string(body.size()));
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"scout"});
}

// A spool must hold UTF-8 for every consumer to read it, and a line feed in the sender id would add
// lines of the sender's choosing to the frame. Neither reaches the agent, over TCP or the spool.
TEST_F(Send, MalformedBodyOrSenderIsRefusedBeforeAnythingIsWritten) {
    TcpServer server(TcpServer::Mode::Recording);
    make_perch(owlery() / "scout", info_text(testing::running_pid()), true);
    register_agent("scout", server.address(), testing::running_pid());
    make_perch(owlery() / "sleepy", "");
    struct Row {
        const char* what;
        std::string from;
        std::string body;
        std::string error;
    };
    // The NUL row needs its explicit length of 13: built from a plain C string, the sender would
    // stop at boss and be valid. The cut body ends in C3, which opens a two-byte character whose
    // second byte is absent.
    const Row rows[] = {
        {"body not UTF-8", "boss", "bad \xFF", "message body is not valid UTF-8"},
        {"body cut in a character", "boss", "caf\xC3", "message body is not valid UTF-8"},
        {"sender not UTF-8", "bo\xFFss", "hello", "sender id is not valid UTF-8"},
        {"line feed in sender", "boss\nfake line", "hello", "sender id must not hold a line break"},
        {"carriage return in sender", "boss\r", "hello", "sender id must not hold a line break"},
        {"NUL in sender", std::string("boss\0OWL_ID=x", 13), "hello", "sender id must not hold a control character"},
        {"escape in sender", "bo\x1B[2Jss", "hello", "sender id must not hold a control character"},
    };
    for (const Row& row : rows) {
        // A live target, one without a ready marker and one with no perch all give the same error,
        // so the text is checked before the target matters. A blank body differs: there a missing
        // perch is reported first.
        for (const char* target : {"scout", "sleepy", "nobody"}) {
            const auto result = send_result(target, row.from, row.body);
            ASSERT_FALSE(result.has_value()) << row.what << " to " << target;
            EXPECT_EQ(result.error().message, row.error) << row.what << " to " << target;
        }
    }
    EXPECT_FALSE(fs::exists(owlery() / "sleepy" / "spool.db"));
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "spool.db"));
    // Seven rows by three targets make 21 refused sends; the server must have recorded this valid
    // one alone. The length counts bytes, not characters: the accented letter takes two, so 13 + 4
    // + 1 + 5 + 1 = 24, or 0x18.
    EXPECT_EQ(send("scout", "boss", "caf\xC3\xA9").status, SendStatus::Sent);  // the listener's one frame
    EXPECT_EQ(server.received(1), std::vector<std::string>{std::string("\0\0\0\x18", 4) + "__REPLY_TO__:boss\ncaf\xC3\xA9\n"});
}

TEST(MessageFrame, LengthIsBigEndianAndCountsTheWholeText) {
    // 300 letters and the added line feed need more than one length byte, which is what makes the
    // byte order visible: 301 is 1 * 256 + 45, written as 00 00 01 2d.
    const std::string text(300, 'a');
    const auto frame = message_frame("", text);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(0, 4), std::string("\0\0\x01\x2d", 4));  // 301 = 0x012d
    EXPECT_EQ(frame->size(), 4u + 301u);
}

}  // namespace
}  // namespace kiv
