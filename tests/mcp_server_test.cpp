// The MCP server in this process, its output collected line by line: calls that wait beside calls
// that are answered at once, cancellation and the end of a session, inbox waits and answers sized
// for a model, pushes into a channel, arguments a tool cannot take, and lines that do not parse as
// they are.

#include "mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/listen.h"
#include "mcp/json_rpc_text.h"
#include "mcp/mcp_tools.h"
#include "platform/path_text.h"
#include "store/spool.h"
#include "support/agent_thread.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owlery_listing.h"
#include "support/perch_fixture.h"
#include "support/scoped_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// What the server wrote, one parsed message per line, waited for with a bound.
class Output {
public:
    // The callback keeps a pointer to this object, so an Output has to outlive the server that
    // writes into it. With `succeed` false the line is still recorded and only the return value
    // reports failure, which lets a test read an answer the server believes was lost. Text that is
    // not JSON makes the parse throw.
    McpWrite writer(bool succeed = true) {
        return [this, succeed](std::string_view line) {
            {
                // The lock ends with this inner block, before the notify, so a woken waiter does
                // not run straight into a mutex still held by the writer.
                std::lock_guard lock(mutex_);
                lines_.push_back(Json::parse(line));
            }
            changed_.notify_all();
            return succeed;
        };
    }
    // The message answering `id`, waited for at most `limit`.
    std::optional<Json> answer(const Json& id, std::chrono::milliseconds limit = 30s) {
        // The predicate runs once before any waiting, so a limit of 0ms is a plain look at what
        // has already been written. Tests use that to show that `handle` wrote the answer before
        // it returned. With a longer limit, the answer may come from another thread.
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        changed_.wait_for(lock, limit, [&] {
            for (const Json& line : lines_) {
                // A batch's answer is an array and is passed over here; its ids are not searched.
                // The key must be present, so looking for a null id finds an explicit `"id":null`
                // and not a notification, which has no id. If several lines match, the last one
                // wins.
                if (line.is_object() && line.contains("id") && line["id"] == id) found = line;
            }
            return found.has_value();
        });
        return found;
    }
    // The notifications of `method` written so far, after waiting at most `limit` for `count` of them.
    std::vector<Json> notifications(const std::string& method, std::size_t count = 0, std::chrono::milliseconds limit = 0ms) {
        std::unique_lock lock(mutex_);
        std::vector<Json> found;
        // With the default count of 0 the predicate holds at once, so the call returns what is
        // there, possibly nothing. The predicate can run again after each wake, and without the
        // clear a second run would list the same notifications twice.
        changed_.wait_for(lock, limit, [&] {
            found.clear();
            for (const Json& line : lines_) {
                // `value` throws on a JSON array, so the object test has to come first.
                if (line.is_object() && line.value("method", "") == method) found.push_back(line);
            }
            return found.size() >= count;
        });
        return found;
    }

    // Returns a copy taken under the lock, so a caller can index it while server threads go on
    // writing.
    std::vector<Json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Guards `lines_`, which the writer callback may fill from a server thread while the test
    // thread reads it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> lines_;
};

// One JSON-RPC request as a line of text. The id may be a number or a string, and an answer is
// looked up by the same value.
std::string request(const Json& id, const std::string& method, const Json& params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}
std::string call(const Json& id, const std::string& tool, const Json& arguments) {
    return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}
// Does the whole handshake: the request, then the notification that the host is ready. The id is
// the string "init", so it cannot collide with the numeric ids the tests use for their calls. The
// version matters to tests that send batches.
void initialize(McpServer& server, const std::string& version = "2025-06-18") {
    server.handle(request("init", "initialize", {{"protocolVersion", version}}));
    server.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Each test builds its server as a local variable, so the server is destroyed before `output_`,
// which its writer points to. A server kept as a member would have to be declared after `output_`
// to keep that order.
class McpServing : public testing::HomeTest {
protected:
    // "reviewer" takes every message and never answers.
    void start_silent_reviewer() { reviewer_.emplace("reviewer", [](const ReceivedMessage&) { return true; }); }
    // Ends the agent's thread, if one was started, while the fixture's other members and its base
    // still exist.
    void TearDown() override { reviewer_.reset(); }
    std::optional<testing::AgentThread> reviewer_;
    Output output_;
};

TEST_F(McpServing, WaitingRingLeavesTheSessionAnsweringAndACancelEndsItUnanswered) {
    start_silent_reviewer();
    // Taken after the reviewer has started, so its own perch is in both listings and a difference
    // can only come from what the ring leaves behind.
    const auto before = testing::perches_and_rows(owlery());
    McpServer server({.id = "boss", .version = "test"}, output_.writer());
    initialize(server);
    // Ten minutes is far longer than the test should run, so the ring's own timeout cannot be what
    // ends it.
    server.handle(call(2, "ring", {{"target", "reviewer"}, {"body", "hello?"}, {"timeout_seconds", 600}}));
    server.handle(request(3, "ping"));
    server.handle(call(4, "list", Json::object()));
    // A limit of 0ms demands that the ping was answered inside `handle`, while the ring was still
    // waiting.
    ASSERT_TRUE(output_.answer(3, 0ms).has_value()) << "answered before the next line is read";
    ASSERT_TRUE(output_.answer(4, 0ms).has_value());

    server.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"user"}})");
    // Finishing comes before the checks: they look at once, without a wait, so the ring must have
    // ended and cleaned up by the time this returns.
    server.finish();
    EXPECT_FALSE(output_.answer(2, 0ms).has_value()) << "a cancelled request is never answered";
    EXPECT_EQ(testing::perches_and_rows(owlery()), before) << "the answer perch is gone";
}

TEST_F(McpServing, EndOfTheSessionEndsAWaitingRingUnanswered) {
    start_silent_reviewer();
    const auto before = testing::perches_and_rows(owlery());
    {
        // The inner block makes the destructor end the session, without a call to `finish`. The
        // output and the home outlive it and can be examined afterwards.
        McpServer server({.id = "boss", .version = "test"}, output_.writer());
        initialize(server);
        server.handle(call("q", "ring", {{"target", "reviewer"}, {"body", "hello?"}, {"timeout_seconds", 600}}));
    }  // the host has gone: the server ends
    EXPECT_FALSE(output_.answer("q", 0ms).has_value());
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
}

// A waiting inbox call must not hold up the session, and must end as soon as a message is there,
// long before its 600 seconds are over.
TEST_F(McpServing, InboxThatWaitsIsAnsweredWhenAMessageArrives) {
    testing::make_perch(owlery() / "me", "");
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server);
    server.handle(call(2, "inbox", {{"wait_seconds", 600}}));
    server.handle(request(3, "ping"));
    ASSERT_TRUE(output_.answer(3, 0ms).has_value());
    EXPECT_FALSE(output_.answer(2, 0ms).has_value()) << "nothing has arrived yet";

    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "build finished"));
    // The row was put straight into the spool, so the server is told by hand that there is
    // something to look at.
    server.inbox_changed();
    // Uses the long default limit, since a waiting call need not be answered before
    // `inbox_changed` returns.
    const auto answer = output_.answer(2);
    ASSERT_TRUE(answer.has_value());
    // Indexing a const JSON object with a key it lacks is undefined behaviour, so the keys are
    // checked before they are used. A failure here prints the whole answer.
    ASSERT_TRUE(answer->contains("result") && (*answer)["result"].contains("structuredContent")) << answer->dump();
    const Json& messages = (*answer)["result"]["structuredContent"]["messages"];
    ASSERT_EQ(messages.size(), 1u) << answer->dump();
    EXPECT_EQ(messages[0]["body"], "build finished");
    EXPECT_EQ(pending_count(owlery() / "me"), 0) << "taken once its answer was written";
}

// Peeking and waiting together: the arrival ends the wait and the message is shown, yet the spool
// still counts it as pending.
TEST_F(McpServing, InboxThatPeeksWhileItWaitsLeavesTheMessageWaiting) {
    testing::make_perch(owlery() / "me", "");
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server);
    server.handle(call(2, "inbox", {{"peek", true}, {"wait_seconds", 600}}));
    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "look, don't take"));
    server.inbox_changed();
    const auto answer = output_.answer(2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["result"]["structuredContent"]["messages"].size(), 1u) << answer->dump();
    EXPECT_EQ(pending_count(owlery() / "me"), 1);
}

// Same ending as for a ring: the destructor must release the waiting call, and the host gets no
// late or empty answer for it.
TEST_F(McpServing, WaitingInboxEndedWithTheSessionIsNotAnswered) {
    testing::make_perch(owlery() / "me", "");
    {
        McpServer server({.id = "me", .version = "test"}, output_.writer());
        initialize(server);
        server.handle(call(2, "inbox", {{"wait_seconds", 600}}));
    }
    EXPECT_FALSE(output_.answer(2, 0ms).has_value());
}

// A home that cannot be used fails a waiting call's thread: the call is answered with the error, and
// the session goes on and ends.
TEST_F(McpServing, WaitingCallThatFailsIsAnsweredWithTheError) {
    // A regular file stands where a directory would be needed, so no path below it can be created.
    // This does not depend on the permissions of the user running the tests.
    testing::write_file(home() / "not-a-directory", "");
    // Declared before the server, so the broken home stays in force until the server has been
    // destroyed.
    testing::ScopedEnv broken{{"KIV_HOME", path_to_utf8(home() / "not-a-directory" / "home").value()}};
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server);
    server.handle(call(2, "ring", {{"target", "reviewer"}, {"body", "hello?"}}));
    server.handle(call(3, "inbox", {{"wait_seconds", 1}}));
    for (const int id : {2, 3}) {
        const auto answer = output_.answer(id);
        ASSERT_TRUE(answer.has_value()) << id;
        // Either form of failure passes: a JSON-RPC error or a tool result marked `isError`. The
        // test for "error" comes first, so "result" is not looked up in an answer that lacks it.
        EXPECT_TRUE(answer->contains("error") || (*answer)["result"].value("isError", false)) << answer->dump();
    }
    server.finish();
}

// A batch is answered as one array, in the order of its requests, so a call that waits would hold
// back the rest. The inbox call here has no `wait_seconds` and can be answered inside; the ring is
// refused while its neighbours still succeed.
TEST_F(McpServing, BatchAnswersItsInboxCallInsideAndRefusesACallThatWaits) {
    testing::make_perch(owlery() / "me", "");
    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "one"));
    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "two"));
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server, "2025-03-26");
    // The handshake has already written a line, so the batch is measured by the growth in lines
    // and not by their total.
    const std::size_t before = output_.lines().size();
    server.handle("[" + call(2, "inbox", Json::object()) + "," + request(3, "ping") + "," +
                  call(4, "ring", {{"target", "me"}, {"body", "?"}}) + "]");
    const auto lines = output_.lines();
    ASSERT_EQ(lines.size(), before + 1) << "one line: the batch's answer";
    const Json& batch = lines.back();
    ASSERT_TRUE(batch.is_array()) << batch.dump();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["result"]["structuredContent"]["messages"].size(), 2u);
    EXPECT_EQ(batch[1]["id"], 3);
    // -32600 is JSON-RPC's "Invalid Request".
    EXPECT_EQ(batch[2]["error"]["code"], -32600);
    EXPECT_EQ(pending_count(owlery() / "me"), 0) << "taken once the batch was written";
}

// Messages may be taken from the spool only after their answer has been written. If they were
// taken first, a failed write would lose both of them.
TEST_F(McpServing, InboxAnswerThatCannotBeWrittenLeavesItsMessagesWaiting) {
    testing::make_perch(owlery() / "me", "");
    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "one"));
    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "two"));
    McpServer server({.id = "me", .version = "test"}, output_.writer(false));
    initialize(server);
    server.handle(call(2, "inbox", Json::object()));
    // The answer is found although the write was reported as failed, because the writer records a
    // line before it returns false. This shows the server did try to answer.
    ASSERT_TRUE(output_.answer(2, 0ms).has_value());
    EXPECT_EQ(pending_count(owlery() / "me"), 2);
}

// Each message's body is a run of one letter, its own: the order shows, and a cut shows where it fell.
TEST_F(McpServing, InboxShowsWhatAModelCanReadAndTakesOnlyThat) {
    // One spool and what a single inbox call shows of it. What is not shown must be counted in
    // `more` and stay in the spool.
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;  // of the waiting bodies, oldest first
        Json arguments;
        std::size_t shown;
    };
    // The byte limit counts bodies as shown, after cutting. Six of 3000 make 18,000 and a seventh
    // would make 21,000, so it stops at six and does not skip ahead to the 10-byte body. Five of
    // 9000 cut to 4000 make exactly 20,000, which is still allowed. The body of 30,000 counts as
    // 4000, leaving room for the next.
    const std::vector<Case> cases{
        {"twenty by default", std::vector<std::size_t>(25, 10), Json::object(), 20},
        {"as many as the limit", std::vector<std::size_t>(5, 10), {{"limit", 2}}, 2},
        {"bodies of 20,000 bytes in all", {3000, 3000, 3000, 3000, 3000, 3000, 3000, 10}, Json::object(), 6},
        {"five cut bodies are 20,000 bytes", std::vector<std::size_t>(7, 9000), Json::object(), 5},
        {"a long one cut, then the next", {30000, 10}, Json::object(), 2},
        {"peek takes nothing", std::vector<std::size_t>(25, 10), {{"peek", true}}, 20},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        // Each case reads as a different agent, so messages left in one spool cannot turn up in
        // the next case.
        const std::string id = "reader" + std::to_string(n);
        testing::make_perch(owlery() / id, "");
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            ASSERT_TRUE(insert_message(owlery() / id, "boss", std::string(c.sizes[i], static_cast<char>('a' + i % 26))));
        }
        // A fresh Output for each case, because all of them use id 2 and an earlier answer could
        // otherwise be found. It is declared before the server that writes into it.
        Output output;
        McpServer server({.id = id, .version = "test"}, output.writer());
        initialize(server);
        server.handle(call(2, "inbox", c.arguments));
        const auto answer = output.answer(2, 0ms);
        ASSERT_TRUE(answer.has_value()) << c.what;
        const Json& content = (*answer)["result"]["structuredContent"];
        ASSERT_EQ(content["messages"].size(), c.shown) << c.what << ": " << content.dump().substr(0, 300);
        for (std::size_t i = 0; i < c.shown; ++i) {
            const Json& message = content["messages"][i];
            const std::size_t size = c.sizes[i];
            EXPECT_EQ(message["body"], std::string(std::min(size, MCP_LONGEST_SHOWN_BODY), static_cast<char>('a' + i % 26)))
                << c.what << " #" << i;
            // `length` appears only on a body that was cut, and gives the full size. A body of
            // 9000 is shown as 4000 bytes with `length` 9000; one of 3000 has no `length`.
            EXPECT_EQ(message.contains("length"), size > MCP_LONGEST_SHOWN_BODY) << c.what << " #" << i;
            if (message.contains("length")) {
                EXPECT_EQ(message["length"], size) << c.what;
            }
        }
        EXPECT_EQ(content["more"], c.sizes.size() - c.shown) << c.what;
        const bool peek = c.arguments.value("peek", false);
        // A peek leaves the whole spool. Otherwise exactly the shown messages are gone: with 25
        // waiting and 20 shown, 5 remain.
        EXPECT_EQ(pending_count(owlery() / id), static_cast<std::int64_t>(peek ? c.sizes.size() : c.sizes.size() - c.shown))
            << c.what;
    }
}

// The limit is in bytes, but a cut must not split a UTF-8 character, so the result can be a little
// shorter than the limit. The input need not be valid UTF-8.
TEST(ShownBody, IsCutBetweenWholeCharacters) {
    const std::string euros = [] {  // 6,000 bytes; the limit falls in the 1,334th sign
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "\u20ac";
        return text;
    }();
    const std::string faces = [] {  // 6,000 bytes of four-byte characters; the limit falls between two
        std::string text;
        for (int i = 0; i < 1500; ++i) text += "\U0001F600";
        return text;
    }();
    struct Case {
        const char* what;
        std::string body;
        std::size_t shown;  // bytes
    };
    // 1333 euro signs take 3999 bytes and one more would pass 4000, so the cut falls at 3999. A
    // thousand four-byte characters fill 4000 exactly. The bytes 0x80 are all continuation bytes
    // with no character start among them; stepping back to find one would empty the text, so the
    // cut stays at the limit.
    for (const Case& c : {Case{"empty", "", 0}, Case{"at the limit", std::string(4000, 'a'), 4000},
                          Case{"a byte over", std::string(4001, 'a'), 4000}, Case{"three-byte characters", euros, 3999},
                          Case{"four-byte characters", faces, 4000},
                          Case{"no UTF-8 at all", std::string(5000, '\x80'), 4000}}) {
        const std::string_view shown = shown_body(c.body);
        EXPECT_EQ(shown.size(), c.shown) << c.what;
        EXPECT_EQ(shown, std::string_view(c.body).substr(0, c.shown)) << c.what;
    }
}

// The record says whether the target is live; the words after it say which way each message went.
TEST_F(McpServing, SendSaysInWordsWhichWayTheMessageWent) {
    // Live, with no address: it reads its spool.
    testing::make_perch(owlery() / "awake", testing::info_text(testing::running_pid()), true);
    // This agent's process has ended and it has no ready marker, so a message to it is queued.
    testing::make_perch(owlery() / "away", testing::info_text(testing::ended_pid()));
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server);
    struct SendWords {
        Json arguments;
        std::string record;
        std::string words;
    };
    // The records are compared as text, so the order of the keys and of the members counts too, as
    // does the absence of spaces.
    const std::vector<SendWords> cases{
        {{{"target", "awake"}, {"body", "hi"}}, R"({"target":"awake","status":"sent","queued":false})",
         "sent to awake (into its spool)"},
        {{{"target", "away"}, {"body", "hi"}}, R"({"target":"away","status":"queued","queued":true})",
         "queued for away (waiting in its spool)"},
        {{{"all", true}, {"body", "hi"}},
         R"({"target":"*","members":[{"target":"awake","status":"sent","queued":false},)"
         R"({"target":"away","status":"queued","queued":true}]})",
         "sent to awake (into its spool)\nqueued for away (waiting in its spool)"},
    };
    // The loop index doubles as the request id. All cases share one output, so the ids must differ
    // for each answer to be matched to its own call.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const SendWords& c = cases[n];
        server.handle(call(n, "send", c.arguments));
        const auto answer = output_.answer(n, 0ms);
        ASSERT_TRUE(answer.has_value() && answer->contains("result")) << c.arguments.dump();
        const Json& content = (*answer)["result"]["content"];
        // Two content parts are expected: the JSON record first, then the words. The size is
        // asserted before either is indexed.
        ASSERT_EQ(content.size(), 2u) << answer->dump();
        EXPECT_EQ(content[0]["text"], c.record);
        EXPECT_EQ(content[1]["text"], c.words);
    }
}

TEST_F(McpServing, StopOfAnIdWithoutAPerchFails) {
    // The recorded process has already ended, so the stop finds no running process behind this
    // perch and still reports it as stopped.
    testing::make_perch(owlery() / "scout", testing::info_text(testing::ended_pid()), true);
    McpServer server({.id = "me", .allow_stop = true, .version = "test"}, output_.writer());
    initialize(server);
    struct Case {
        Json arguments;
        bool failed;
        std::string text;
    };
    // An unknown id and a missing one both fail as tool results, with text the model can read, and
    // not as JSON-RPC errors.
    const std::vector<Case> cases{
        {{{"id", "scout"}}, false, R"({"stopped":["scout"],"mode":"single"})"},
        {{{"id", "ghost"}}, true, "no perch named ghost"},
        {Json::object(), true, "stop requires an ID or --all"},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        server.handle(call(n, "stop", c.arguments));
        const auto answer = output_.answer(n, 0ms);
        ASSERT_TRUE(answer.has_value() && answer->contains("result")) << c.arguments.dump();
        EXPECT_EQ((*answer)["result"]["isError"], c.failed) << c.arguments.dump();
        EXPECT_EQ((*answer)["result"]["content"][0]["text"], c.text) << c.arguments.dump();
    }
    EXPECT_FALSE(fs::exists(owlery() / "ghost")) << "nothing made for it";
}

// A value the tool cannot take is the model's to put right: it reads the failed result. Arguments
// of the wrong type, or missing where the schema requires them, break the schema: the host's error.
TEST_F(McpServing, ArgumentValuesAreFailedResultsAndWrongTypesProtocolErrors) {
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server);
    struct Case {
        const char* tool;
        Json arguments;
        bool failed_result;  // else the JSON-RPC error "invalid params"
    };
    // Several values sit just outside a range: 0 and 1001 for log's limit, and 601 seconds where
    // other tests wait 600. A limit of 2.5 is still a number, so it counts as a bad value and not
    // as a wrong type. A send without a target is a failed result, since `all` could stand in for
    // it; without a body it breaks the schema.
    const std::vector<Case> cases{
        {"log", {{"since", "soon"}}, true},
        {"log", {{"until", "2026-13-45"}}, true},
        {"log", {{"limit", 0}}, true},
        {"log", {{"limit", 1001}}, true},
        {"inbox", {{"limit", 0}}, true},
        {"inbox", {{"limit", 2.5}}, true},
        {"inbox", {{"wait_seconds", 601}}, true},
        {"ring", {{"target", "scout"}, {"body", "?"}, {"timeout_seconds", 0}}, true},
        {"send", {{"body", "to whom?"}}, true},
        {"log", {{"since", 5}}, false},
        {"inbox", {{"peek", "yes"}}, false},
        {"inbox", {{"wait_seconds", "soon"}}, false},
        {"send", {{"target", "scout"}}, false},
        {"no-such-tool", Json::object(), false},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const std::string what = std::string(c.tool) + " " + c.arguments.dump();
        server.handle(call(n, c.tool, c.arguments));
        const auto answer = output_.answer(n);  // a ring answers from a thread of its own
        ASSERT_TRUE(answer.has_value()) << what;
        if (c.failed_result) {
            ASSERT_TRUE(answer->contains("result")) << what << ": " << answer->dump();
            EXPECT_EQ((*answer)["result"]["isError"], true) << what;
            EXPECT_FALSE((*answer)["result"]["content"][0]["text"].get<std::string>().empty()) << what;
        } else {
            // -32602 is the JSON-RPC code for invalid params. The unknown tool is reported with
            // the same code.
            EXPECT_EQ((*answer)["error"]["code"], -32602) << what << ": " << answer->dump();
        }
    }
}

// A notification depends on there being a new message, not on the number of wakes: a wake with an
// empty spool tells the host nothing, and two wakes for one message tell it once.
TEST_F(McpServing, SubscribedHostIsToldOfEachNewMessageOnce) {
    testing::make_perch(owlery() / "me", "");
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server);
    server.handle(request(2, "resources/subscribe", {{"uri", "kiv://inbox/me"}}));
    server.inbox_changed();
    EXPECT_TRUE(output_.notifications("notifications/resources/updated").empty()) << "nothing new yet";
    ASSERT_TRUE(insert_message(owlery() / "me", "boss", "news"));
    server.inbox_changed();
    server.inbox_changed();
    const auto told = output_.notifications("notifications/resources/updated");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["params"]["uri"], "kiv://inbox/me");
}

TEST_F(McpServing, ChannelDeclaresItselfAndPushesOnlyOnceTheHostIsReady) {
    McpServer server({.id = "me", .holds_perch = true, .channel = true, .version = "test"}, output_.writer());
    // The handshake is sent in two halves here, without the helper, because the gap between them
    // is what the test examines.
    server.handle(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
    const auto init = output_.answer(1, 0ms);
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ((*init)["result"]["capabilities"]["experimental"]["claude/channel"], Json::object());
    const std::string instructions = (*init)["result"]["instructions"];
    EXPECT_NE(instructions.find("not from the user"), std::string::npos) << instructions;
    EXPECT_NE(instructions.find("reply_to"), std::string::npos) << instructions;

    std::atomic<bool> pushed{false};
    // `push` blocks until the host has said it is initialized. On the test's own thread it would
    // never return, since that thread sends the notification.
    std::thread pusher([&] {
        pushed = server.push({std::nullopt, "boss-ring-4242-0", "what is 6 x 7?", MessageVia::Tcp, 1797413412});
    });
    // Gives the pusher time to reach its wait. If the server pushed too early, the line would
    // normally be written within this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(output_.notifications("notifications/claude/channel").empty()) << "pushed before initialized";
    server.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // Joining before the checks makes sure the first push is finished, which also fixes the order
    // of the two pushes. Nothing between the thread's start and this line can leave the test
    // early; destroying an unjoined thread would end the process.
    pusher.join();
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(server.push({7, "boss", "plain note", MessageVia::Spool, 1797413412}));

    const auto pushes = output_.notifications("notifications/claude/channel");
    ASSERT_EQ(pushes.size(), 2u);
    // The message from the ring's id carries `reply_to`, naming the perch that waits for the
    // answer; the plain note below has none. The seconds 1797413412 are shown as UTC text,
    // 2026-12-16T09:30:12Z.
    EXPECT_EQ(pushes[0]["params"], (Json{{"content", "what is 6 x 7?"},
                                         {"meta",
                                          {{"from", "boss-ring-4242-0"},
                                           {"via", "tcp"},
                                           {"received", "2026-12-16T09:30:12Z"},
                                           {"reply_to", "boss-ring-4242-0"}}}}));
    EXPECT_EQ(pushes[1]["params"]["meta"], (Json{{"from", "boss"}, {"via", "spool"}, {"received", "2026-12-16T09:30:12Z"}}));
}

TEST_F(McpServing, LongMessageIsPushedCutWithItsLengthAndWhereToReadIt) {
    McpServer server({.id = "me", .holds_perch = true, .channel = true, .version = "test"}, output_.writer());
    initialize(server);
    // The limit falls inside the euro sign (three bytes): the cut comes before it.
    const std::string long_body = std::string(3999, 'a') + "\u20ac" + std::string(5000, 'b');
    // Exactly at the limit, so it must pass through unchanged and without a `length`.
    const std::string just_fits(MCP_LONGEST_SHOWN_BODY, 'c');
    ASSERT_TRUE(server.push({std::nullopt, "boss", long_body, MessageVia::Tcp, 1797413412}));
    ASSERT_TRUE(server.push({std::nullopt, "boss", just_fits, MessageVia::Tcp, 1797413412}));

    const auto pushes = output_.notifications("notifications/claude/channel");
    ASSERT_EQ(pushes.size(), 2u);
    const std::string cut = pushes[0]["params"]["content"];
    // The euro sign takes bytes 4000 to 4002, across the limit, so 3999 letters remain and the
    // note's line break is the 4000th byte.
    EXPECT_EQ(cut.substr(0, 4000), std::string(3999, 'a') + "\n") << "cut before the character, the note after";
    // The full size in bytes: 3999 + 3 + 5000 = 9002.
    EXPECT_NE(cut.find("9002 bytes"), std::string::npos) << cut;
    EXPECT_NE(cut.find("log tool"), std::string::npos) << cut;
    // The note holds ready arguments for the log tool: whose log, which sender, and the time
    // received as the start, so the model can fetch the whole text.
    EXPECT_NE(cut.find(R"({"id":"me","from":"boss","since":"2026-12-16T09:30:12Z"})"), std::string::npos) << cut;
    EXPECT_EQ(pushes[0]["params"]["meta"]["length"], long_body.size());
    EXPECT_EQ(pushes[1]["params"]["content"], just_fits);
    EXPECT_FALSE(pushes[1]["params"]["meta"].contains("length"));
}

// No agent is named "-": the model neither answers it nor takes the empty sender for the user.
TEST_F(McpServing, MessageWithoutASenderIsFromDashWithNoReplyTo) {
    testing::make_perch(owlery() / "me", "");
    ASSERT_TRUE(insert_message(owlery() / "me", "", "who sent this?"));
    McpServer server({.id = "me", .holds_perch = true, .channel = true, .version = "test"}, output_.writer());
    initialize(server);
    // The same empty sender is read by both routes, first through the inbox tool and then as a
    // push, and both must show it as a dash.
    server.handle(call(2, "inbox", Json::object()));
    const auto answer = output_.answer(2, 0ms);
    ASSERT_TRUE(answer.has_value());
    const Json& messages = (*answer)["result"]["structuredContent"]["messages"];
    ASSERT_EQ(messages.size(), 1u) << answer->dump();
    EXPECT_EQ(messages[0]["from"], "-");
    EXPECT_FALSE(messages[0].contains("reply_to"));

    ASSERT_TRUE(server.push({std::nullopt, "", "who sent this?", MessageVia::Tcp, 1797413412}));
    const auto pushes = output_.notifications("notifications/claude/channel");
    ASSERT_EQ(pushes.size(), 1u);
    // Comparing the whole `meta` object also proves that it has no `reply_to`.
    EXPECT_EQ(pushes[0]["params"]["meta"], (Json{{"from", "-"}, {"via", "tcp"}, {"received", "2026-12-16T09:30:12Z"}}));
}

// The host never says it is initialized, so the push can only be released by the end of the
// session. It must then return false, so its caller knows the message was not delivered.
TEST_F(McpServing, PushThatTheSessionEndsBeforeIsNotHandedOver) {
    McpServer server({.id = "me", .holds_perch = true, .channel = true, .version = "test"}, output_.writer());
    std::thread ender([&] {
        std::this_thread::sleep_for(200ms);
        server.finish();
    });
    // An EXPECT and not an ASSERT, so a failure still reaches the join below. The other thread
    // uses the server by reference and must be done before the server is destroyed.
    EXPECT_FALSE(server.push({std::nullopt, "boss", "too late", MessageVia::Tcp, 0}));
    ender.join();
}

TEST_F(McpServing, AllowFromChoosesWhoseMessagesArePushed) {
    // None of these servers gets a handshake: `pushes` answers for a sender name without a
    // session, and is callable on a const server. An empty `allow_from` lets all the senders below
    // through.
    const McpServer open({.id = "me", .channel = true}, output_.writer());
    const McpServer gated({.id = "me", .channel = true, .allow_from = {"boss", "ci"}}, output_.writer());
    const McpServer no_channel({.id = "me"}, output_.writer());
    struct Case {
        const char* from;
        bool open, gated, no_channel;
    };
    const std::string long_id(40, 'c');  // a ring's id holds the first 32 characters of its caller's
    const McpServer long_gated({.id = "me", .channel = true, .allow_from = {long_id}}, output_.writer());
    // The allowed name has 40 characters but a ring's id holds 32 of them, so the comparison has
    // to use the shortened name. With 31 characters the name was not shortened, so it belongs to
    // another agent.
    EXPECT_TRUE(long_gated.pushes(std::string(32, 'c') + "-ring-42-0"));
    EXPECT_FALSE(long_gated.pushes(std::string(31, 'c') + "-ring-42-0"));
    // Names are compared whole and not by prefix, so "bossy" does not pass as "boss". The ring
    // suffix and the machine name after the @ are set aside first, alone or together.
    for (const Case& c : {Case{"boss", true, true, false}, Case{"ci", true, true, false}, Case{"eve", true, false, false},
                          Case{"boss-ring-42-0", true, true, false},  // a ring of boss's
                          Case{"eve-ring-42-0", true, false, false}, Case{"bossy", true, false, false},
                          // boss and its rings on another machine, named after its bridge
                          Case{"boss@laptop", true, true, false}, Case{"boss-ring-42-0@laptop", true, true, false},
                          Case{"eve@laptop", true, false, false}, Case{"bossy@laptop", true, false, false},
                          Case{"eve-ring-42-0@laptop", true, false, false},
                          Case{"boss@no such host", true, false, false}}) {  // no bridge's name: not boss
        EXPECT_EQ(open.pushes(c.from), c.open) << c.from;
        EXPECT_EQ(gated.pushes(c.from), c.gated) << c.from;
        EXPECT_EQ(no_channel.pushes(c.from), c.no_channel) << c.from;
    }
}

TEST_F(McpServing, LinesThatCannotBeReadAreAnsweredWithTheirOwnId) {
    McpServer server({.id = "me", .version = "test"}, output_.writer());
    initialize(server);
    struct Case {
        std::string line;
        Json id;
        std::optional<int> code;  // absent: answered with a result
    };
    // Halves of surrogate pairs are repaired and the ping succeeds. Broken lines keep their id if
    // it can still be read, even after nested objects or before a brace inside a string. An id of
    // 1.5, or of 18446744073709551616, one more than 64 unsigned bits hold, is not accepted, and
    // the answer has a null id.
    const std::vector<Case> cases{
        {R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"text":"cut \ud83d in half"}})", 10, std::nullopt},
        {R"({"jsonrpc":"2.0","id":11,"method":"ping","params":{"text":"\udc00 alone, \ud83d\ude00 whole"}})", 11, std::nullopt},
        {R"({"jsonrpc":"2.0","id":"twelve","method":"ping","params":{"a":[1,{"b":"}"}]}, oops)", "twelve", -32700},
        {R"({"jsonrpc":"2.0","params":{"x":[{}]},"id":13,"method":)", 13, -32700},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", nullptr, -32600},
    };
    for (const Case& c : cases) {
        server.handle(c.line);
        const auto answer = output_.answer(c.id, 0ms);
        ASSERT_TRUE(answer.has_value()) << c.line;
        if (c.code) {
            EXPECT_EQ((*answer)["error"]["code"], *c.code) << c.line;
        } else {
            EXPECT_EQ((*answer)["result"], Json::object()) << c.line;
        }
    }
    // Only the beginning of an overlong line is handed over. The id stands before the cut, so the
    // error can still name the request it belongs to.
    server.too_long(R"({"jsonrpc":"2.0","id":99,"method":"ping","params":{"pad":"xxxxxxxx)");
    const auto long_one = output_.answer(99, 0ms);
    ASSERT_TRUE(long_one.has_value());
    EXPECT_EQ((*long_one)["error"]["code"], -32700);
}

TEST(RecoveredId, IsFoundOnlyWhereItIsWhole) {
    struct Case {
        const char* text;
        Json id;
    };
    // A number is whole only when something follows it: `12}` gives 12, but a bare 12 at the end
    // might have been the start of 123. An escaped quote does not end a string, a nested `id` is
    // passed over for the outer one, and "id" as an array element is not a key.
    for (const Case& c : {Case{R"({"id":12})", 12}, Case{R"({"id":12)", nullptr}, Case{R"({"id":"a)", nullptr},
                          Case{R"({"x":"\"","id":3,)", 3}, Case{R"({"a":{"id":1},"id":"top"})", "top"},
                          Case{R"({"id":1.5,)", nullptr}, Case{R"(["id",1])", nullptr}, Case{R"({"method":"x"})", nullptr}}) {
        EXPECT_EQ(recovered_id(c.text), c.id) << c.text;
    }
}

TEST(LoneSurrogates, AreReplacedAndPairsKept) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{R"("\ud83d")", R"("\ufffd")"}, Case{R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
                          Case{R"("\ude00\ud83d")", R"("\ufffd\ufffd")"}, Case{R"("\\ud83d")", R"("\\ud83d")"},
                          Case{R"({"\ud800":1})", R"({"\ufffd":1})"}, Case{R"(\ud83d outside a string)", R"(\ud83d outside a string)"}}) {
        EXPECT_EQ(lone_surrogates_replaced(c.in), c.out) << c.in;
    }
}

TEST_F(McpServing, BatchesAreSpokenOnlyInTheVersionThatHasThem) {
    // The same single-request batch is sent in both versions, so only the negotiated version can
    // explain the different outcome.
    for (const std::string version : {"2025-06-18", "2025-03-26"}) {
        Output output;
        McpServer server({.id = "me", .version = "test"}, output.writer());
        initialize(server, version);
        server.handle("[" + request(2, "ping") + "]");
        // `lines()` returns a temporary copy, so the last line is copied out of it; a reference
        // would dangle after this statement.
        const Json last = output.lines().back();
        if (version == "2025-03-26") {
            // A batch of one is still answered with an array.
            EXPECT_EQ(last, Json::array({{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}})) << version;
        } else {
            // In the version without batches, the whole line is refused with one error object and
            // not with an array.
            EXPECT_EQ(last["error"]["code"], -32600) << version;
        }
    }
}

}  // namespace
}  // namespace kiv
