// `owl log` end to end: what a listening agent received over TCP and from its spool is kept and
// shown (safely for a terminal, or as JSON lines), for as long as KIV_HISTORY_DAYS says; with
// --follow, what arrives as it arrives.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/path_text.h"
#include "store/spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/json_lines.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::run_owl;
using Json = nlohmann::json;
using testing::json_lines;

class OwlLog : public testing::HomeTest {
protected:
    std::unique_ptr<BackgroundProcess> listen(const std::string& id) {
        // With --json a message takes one output line even when its body holds a newline, so
        // waiting for one line means waiting for one message.
        auto process = std::make_unique<BackgroundProcess>(testing::owl_program(),
                                                           std::vector<std::string>{"listen", id, "--json"});
        // ASSERT macros need a void function, so a listener that fails to start is recorded as a
        // failure here and still returned to the test.
        EXPECT_TRUE(process->wait_for_err("listening as " + id + " on ", 60s)) << process->err();
        return process;
    }
    // Ends a listener as stop asks it to (on every system): it answers what it took, keeps it, and
    // exits.
    void end(BackgroundProcess& listener, const std::string& id) {
        // The file stays empty: its presence alone is the request. The perch directory must
        // already exist, since opening a stream creates no directories.
        std::ofstream(owlery() / id / "poison").close();
        EXPECT_EQ(listener.wait_for_exit(60s), 0) << listener.err();
    }

    // `owl log --follow` with `args`, once it says it follows.
    std::unique_ptr<BackgroundProcess> follow(const std::vector<std::string>& args) {
        std::vector<std::string> full{"log", "--follow"};
        full.insert(full.end(), args.begin(), args.end());
        auto process = std::make_unique<BackgroundProcess>(testing::owl_program(), full);
        EXPECT_TRUE(process->wait_for_err("following the log of ", 60s)) << process->err();
        return process;
    }
    // Ends a follow as Ctrl+C does, on POSIX; on Windows, where no console event reaches a process
    // started without a console, it is ended outright.
    static void interrupt(BackgroundProcess& following) {
#ifdef _WIN32
        following.kill();
        EXPECT_TRUE(following.wait_for_exit(60s));
#else
        following.signal(SIGINT);
        EXPECT_EQ(following.wait_for_exit(60s), 0) << following.err();
#endif
    }
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Sends as `owl send` does, and checks what it says.
    static void send(const std::string& id, const std::string& body, const std::string& from, const std::string& said) {
        const auto sent = run_owl({"send", id, body, "--from", from});
        EXPECT_EQ(sent.out, said) << sent.err;
    }
};

// A follow prints each message as it arrives: one handed straight to a listening agent, one queued
// for an agent that is not running, one for a perch made after the follow began.
TEST_F(OwlLog, FollowPrintsWhatArrivesInEverySpool) {
    fs::create_directories(owlery() / "ranger");
    auto scout = listen("scout");
    auto following = follow({});
    send("scout", "over tcp", "ann", "sent to scout\n");
    ASSERT_TRUE(following->wait_for_out_lines(1, 60s)) << following->err();
    send("ranger", "queued", "boss", "queued for ranger (waiting in its spool)\n");
    ASSERT_TRUE(following->wait_for_out_lines(2, 60s)) << following->err();
    fs::create_directories(owlery() / "late");
    send("late", "to a perch made later", "boss", "queued for late (waiting in its spool)\n");
    ASSERT_TRUE(following->wait_for_out_lines(3, 60s)) << following->err();
    interrupt(*following);
    end(*scout, "scout");
    const auto lines = lines_of(following->out());
    ASSERT_EQ(lines.size(), 3u) << following->out();
    EXPECT_TRUE(lines[0].ends_with(" ann -> scout (tcp): over tcp")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" boss -> ranger (spool, waiting): queued")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" boss -> late (spool, waiting): to a perch made later")) << lines[2];
}

// The filters hold for what arrives, and a JSON line is the record `owl log --json` prints.
TEST_F(OwlLog, FollowPrintsTheLogsRecordsOfWhatTheFiltersKeep) {
    fs::create_directories(owlery() / "ranger");
    auto following = follow({"--json", "--from", "boss"});
    send("ranger", "from ann", "ann", "queued for ranger (waiting in its spool)\n");
    send("ranger", "from boss", "boss", "queued for ranger (waiting in its spool)\n");
    // What is left out would come first: it was stored before.
    ASSERT_TRUE(following->wait_for_out_lines(1, 60s)) << following->err();
    interrupt(*following);
    const auto records = json_lines(following->out());
    ASSERT_EQ(records.size(), 1u) << following->out();
    EXPECT_EQ(records[0]["body"], "from boss");
    EXPECT_EQ(following->out(), run_owl({"log", "--json", "--from", "boss"}).out);
}

// With --since the matches so far come first, then what arrives.
TEST_F(OwlLog, FollowSincePrintsThePastFirst) {
    fs::create_directories(owlery() / "ranger");
    send("ranger", "before", "boss", "queued for ranger (waiting in its spool)\n");
    auto following = follow({"ranger", "--since", "1h"});
    EXPECT_EQ(lines_of(following->out()).size(), 1u) << "printed before it says it follows: " << following->out();
    send("ranger", "after", "boss", "queued for ranger (waiting in its spool)\n");
    ASSERT_TRUE(following->wait_for_out_lines(2, 60s)) << following->err();
    interrupt(*following);
    const auto lines = lines_of(following->out());
    ASSERT_EQ(lines.size(), 2u) << following->out();
    EXPECT_TRUE(lines[0].ends_with(": before")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(": after")) << lines[1];
}

// A message printed while it waited is not printed again when its agent takes it.
TEST_F(OwlLog, FollowPrintsAMessageOnceWhenItIsTakenAfterWaiting) {
    fs::create_directories(owlery() / "ranger");
    auto following = follow({});
    send("ranger", "waited", "boss", "queued for ranger (waiting in its spool)\n");
    ASSERT_TRUE(following->wait_for_out_lines(1, 60s)) << following->err();
    auto ranger = listen("ranger");
    ASSERT_TRUE(ranger->wait_for_out_lines(1, 60s)) << ranger->err();
    // Marked taken once handed over: a message sent meanwhile could find the listener busy.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (testing::SqliteProbe(owlery() / "ranger" / "spool.db").value("SELECT delivered FROM messages") != "1" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    send("ranger", "straight", "boss", "sent to ranger\n");
    ASSERT_TRUE(following->wait_for_out_lines(2, 60s)) << following->err();
    interrupt(*following);
    end(*ranger, "ranger");
    const auto lines = lines_of(following->out());
    ASSERT_EQ(lines.size(), 2u) << following->out();
    EXPECT_TRUE(lines[0].ends_with(" boss -> ranger (spool, waiting): waited")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(": straight")) << lines[1];
}

#ifndef _WIN32
// A reader that goes away ends the follow at its next line, without a word and with status 0.
TEST_F(OwlLog, FollowEndsWhenItsReaderHasGone) {
    fs::create_directories(owlery() / "ranger");
    send("ranger", "first", "boss", "queued for ranger (waiting in its spool)\n");
    BackgroundProcess pipeline("/bin/sh", {"-c", "{ \"$0\" log --follow --since 1h; echo \"status $?\" >&2; } | head -n 1",
                                           path_to_utf8(testing::owl_program()).value()});
    ASSERT_TRUE(pipeline.wait_for_err("following the log of every agent\n", 60s)) << pipeline.err();
    ASSERT_TRUE(pipeline.wait_for_out_lines(1, 60s));
    send("ranger", "second", "boss", "queued for ranger (waiting in its spool)\n");
    EXPECT_TRUE(pipeline.wait_for_err("status 0\n", 60s)) << pipeline.err();
    EXPECT_EQ(pipeline.wait_for_exit(60s), 0);
    EXPECT_EQ(pipeline.err(), "following the log of every agent\nstatus 0\n");
}
#endif

TEST_F(OwlLog, FollowRefusesUntilAndAnAgentWithoutAPerch) {
    const auto until = run_owl({"log", "--follow", "--until", "1h"});
    EXPECT_EQ(until.status, 2);
    EXPECT_EQ(until.err, "owl: --follow shows what arrives from now on; --until cannot be given with it\n");
    const auto missing = run_owl({"log", "ghost", "--follow"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "no perch named ghost\n");
}

TEST_F(OwlLog, KeepsWhatCameOverTcpAndFromTheSpoolAndShowsItSafely) {
    // ranger takes a message that waited for it from its spool; scout, idle, one straight from its
    // connection.
    fs::create_directories(owlery() / "ranger");
    // The perch directory exists but nobody listens there, so the message has to wait in the
    // spool; the exact output confirms that path was taken.
    const auto queued = run_owl({"send", "ranger", "queued while away", "--from", "boss"});
    ASSERT_EQ(queued.out, "queued for ranger (waiting in its spool)\n") << queued.err;
    auto ranger = listen("ranger");
    ASSERT_TRUE(ranger->wait_for_out_lines(1, 60s)) << ranger->err();
    // Started only after ranger has shown its message, which fixes the order of the two records
    // checked below.
    auto scout = listen("scout");
    const auto sent = run_owl({"send", "scout", "over tcp \x1b[2J\nsecond line", "--from", "ann"});
    ASSERT_EQ(sent.out, "sent to scout\n") << sent.err;
    ASSERT_TRUE(scout->wait_for_out_lines(1, 60s)) << scout->err();
    end(*ranger, "ranger");
    end(*scout, "scout");

    // Without an id the log covers both perches, oldest message first.
    const auto json = run_owl({"log", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const auto records = json_lines(json.out);
    ASSERT_EQ(records.size(), 2u) << json.out;
    EXPECT_EQ(records[0]["from"], "boss");
    EXPECT_EQ(records[0]["to"], "ranger");
    EXPECT_EQ(records[0]["via"], "spool");
    EXPECT_EQ(records[0]["body"], "queued while away");
    EXPECT_EQ(records[0]["waiting"], false);
    EXPECT_EQ(records[1]["from"], "ann");
    EXPECT_EQ(records[1]["to"], "scout");
    EXPECT_EQ(records[1]["via"], "tcp");
    // JSON output keeps the body exact, escape character and newline included; only the terminal
    // form alters it.
    EXPECT_EQ(records[1]["body"], "over tcp \x1b[2J\nsecond line");
    EXPECT_TRUE(records[1]["time"].is_number_integer());
    // Equal times are allowed, as both messages can be stamped within one tick of the clock.
    EXPECT_LE(records[0]["time"].get<std::int64_t>(), records[1]["time"].get<std::int64_t>());

    // A terminal sees no escape sequence; the second line is indented under the first.
    const auto human = run_owl({"log", "scout", "--from", "ann"});
    EXPECT_EQ(human.status, 0) << human.err;
    // The three bytes are U+FFFD in UTF-8, standing in for the escape character; the harmless
    // "[2J" after it remains as text.
    EXPECT_NE(human.out.find(" ann -> scout (tcp): over tcp \xEF\xBF\xBD[2J\n    second line\n"), std::string::npos)
        << human.out;
    EXPECT_EQ(human.out.find('\x1b'), std::string::npos);

    // The upper-case pattern has to find the lower-case "queued", so the match ignores case.
    const auto grep = run_owl({"log", "--grep", "QUEUED", "--since", "1h"});
    EXPECT_EQ(grep.status, 0) << grep.err;
    EXPECT_NE(grep.out.find(" boss -> ranger (spool): queued while away\n"), std::string::npos) << grep.out;
    EXPECT_EQ(grep.out.find("over tcp"), std::string::npos) << grep.out;

    const auto none = run_owl({"log", "scout", "--grep", "nothing like it"});
    EXPECT_EQ(none.out, "");
    // Finding nothing is a success: the notice goes to standard error, leaving standard output
    // empty for whoever reads it.
    EXPECT_EQ(none.err, "no messages\n");
    EXPECT_EQ(none.status, 0);
}

TEST_F(OwlLog, ErrorsAndExitCodes) {
    const auto missing = run_owl({"log", "ghost"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "no perch named ghost\n");
    // Asking about an unknown agent must not create its perch as a side effect.
    EXPECT_FALSE(fs::exists(owlery() / "ghost"));

    const auto bad_time = run_owl({"log", "--since", "yesterday"});
    EXPECT_EQ(bad_time.status, 2);
    EXPECT_NE(bad_time.err.find("invalid time 'yesterday'"), std::string::npos) << bad_time.err;

    // Zero is refused as a usage error with status 2, like the bad time above, while an unknown
    // agent gives 1.
    const auto bad_limit = run_owl({"log", "--limit", "0"});
    EXPECT_EQ(bad_limit.status, 2);
}

TEST_F(OwlLog, NoRetentionKeepsNothingHandedStraightOver) {
    // Set before the listener starts, because a child process takes its environment at launch.
    testing::ScopedEnv env{{"KIV_HISTORY_DAYS", "0"}};
    auto listener = listen("scout");
    const auto sent = run_owl({"send", "scout", "not kept", "--from", "ann"});
    ASSERT_EQ(sent.out, "sent to scout\n") << sent.err;
    // Shows that the message did arrive, so the empty log below comes from the retention and not
    // from a lost message.
    ASSERT_TRUE(listener->wait_for_out_lines(1, 60s)) << listener->err();
    end(*listener, "scout");
    EXPECT_EQ(run_owl({"log", "scout"}).err, "no messages\n");
}

TEST_F(OwlLog, AListenerForgetsWhatIsOlderThanTheRetentionAtItsStartButNotWhatWaits) {
    testing::ScopedEnv env{{"KIV_HISTORY_DAYS", "1"}};
    fs::create_directories(owlery() / "scout");
    // Creates the spool with its messages table, which the direct inserts below rely on.
    ASSERT_TRUE(open_spool(owlery() / "scout"));
    {
        // Two days old: one delivered long ago, one still waiting for the agent.
        const std::string old = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count() -
                                                2 * 86400);
        // The inner scope closes this connection before the listener opens the same database.
        testing::SqliteProbe probe(owlery() / "scout" / "spool.db");
        // At 172800 seconds old against a retention of 86400, this delivered row is past the limit
        // and must be gone after the listener starts.
        probe.exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('boss', 'long ago', " + old +
                   ", 1)");
        // Just as old but undelivered: waiting messages are exempt from the retention, so this one
        // must still be handed over.
        probe.exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('boss', 'still for you', " +
                   old + ", 0)");
    }
    auto listener = listen("scout");
    ASSERT_TRUE(listener->wait_for_out_lines(1, 60s)) << listener->err();
    end(*listener, "scout");
    EXPECT_EQ(json_lines(listener->out()).at(0)["body"], "still for you");
    const auto records = json_lines(run_owl({"log", "scout", "--json"}).out);
    // One record, not two: the row delivered long ago was removed.
    ASSERT_EQ(records.size(), 1u);
    // Taken after the start's forgetting: kept until the next one (an hour on), as it was sent two days ago.
    EXPECT_EQ(records[0]["body"], "still for you");
    EXPECT_EQ(records[0]["waiting"], false);
}

TEST_F(OwlLog, ARetentionThatIsNoNumberOfDaysStopsTheListenerAndTheInbox) {
    testing::ScopedEnv env{{"KIV_HISTORY_DAYS", "forever"}};
    fs::create_directories(owlery() / "scout");
    // Both commands take messages from a perch, so both must reject the setting before doing so.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"listen", "scout"}, std::vector<std::string>{"inbox", "scout"}}) {
        const auto run = run_owl(args);
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_NE(run.err.find("KIV_HISTORY_DAYS must be a whole number of days from 0 to 36500, not 'forever'"),
                  std::string::npos)
            << args[0] << ": " << run.err;
        EXPECT_EQ(run.err.find("listening as"), std::string::npos) << "refused before the perch is taken";
    }
}

}  // namespace
}  // namespace kiv
