// The agent side end to end, as separate processes: owl listen holding a perch while owl send, list,
// stop, doctor and inbox run beside it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/path_text.h"
#include "platform/socket_address.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/json_lines.h"
#include "support/owl_run.h"
#include "support/sqlite_probe.h"
#include "support/tcp_server.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::run_owl;
using Json = nlohmann::json;
using testing::json_lines;

class OwlListen : public testing::HomeTest {
protected:
    // Starts `owl listen` with `args` and waits until it says it listens.
    std::unique_ptr<BackgroundProcess> listen(const std::vector<std::string>& args) {
        std::vector<std::string> full{"listen"};
        full.insert(full.end(), args.begin(), args.end());
        auto process = std::make_unique<BackgroundProcess>(testing::owl_program(), full);
        EXPECT_TRUE(process->wait_for_err("listening as " + args.front() + " on ")) << process->err();
        return process;
    }
    // Ends a listener the way a person would: Ctrl+C's signal on POSIX; on Windows, where no console
    // event reaches a process started without a console, the poison marker that stop writes.
    void interrupt(BackgroundProcess& listener, const std::string& id) {
#ifdef _WIN32
        std::ofstream(owlery() / id / "poison").close();
#else
        (void)id;
        listener.signal(SIGINT);
#endif
        EXPECT_EQ(listener.wait_for_exit(), 0) << listener.err();
    }
};

TEST_F(OwlListen, MessageFromAnotherProcessArrivesOverTcpAndTheAgentIsListed) {
    auto listener = listen({"scout", "--json"});
    const auto sent = run_owl({"send", "scout", "hello", "--from", "boss"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "sent to scout\n");
    ASSERT_TRUE(listener->wait_for_out_lines(1)) << listener->err();
    const auto records = json_lines(listener->out());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]["id"].is_null());
    EXPECT_EQ(records[0]["from"], "boss");
    EXPECT_EQ(records[0]["body"], "hello");
    EXPECT_EQ(records[0]["via"], "tcp");
    EXPECT_TRUE(records[0]["received"].is_number_integer());

    const auto listed = run_owl({"list", "--json"});
    EXPECT_NE(listed.out.find(R"({"id":"scout","pending":0,"state":"listener","online":true,"is_live":false})"),
              std::string::npos)
        << listed.out;

    interrupt(*listener, "scout");
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "ready"));
    EXPECT_TRUE(registry_ids().empty());
    EXPECT_TRUE(fs::exists(owlery() / "scout" / "info.json"));
}

// A watching list prints the outcome once, then again at each change: an agent that starts
// listening, stops, and has a message waiting for it. (What it passes through on the way, a perch
// made but not yet ready, may show too: a change is a change.)
TEST_F(OwlListen, AWatchingListShowsEachChange) {
    auto watching = std::make_unique<BackgroundProcess>(testing::owl_program(),
                                                        std::vector<std::string>{"list", "--watch", "--json"});
    // Where `text` first shows in what the watch printed after `from`, waiting at most a minute.
    const auto shown_after = [&](const std::string& text, std::size_t from) -> std::optional<std::size_t> {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const std::string out = watching->out();
            if (const auto at = out.find(text, from); at != std::string::npos) return at;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
    };
    const auto empty = shown_after(R"({"online":[],"offline":[]})", 0);
    ASSERT_EQ(empty, 0u) << watching->out() << watching->err();
    auto listener = listen({"scout"});
    const auto online = shown_after(R"({"online":[{"id":"scout","pending":0,"state":"listener","online":true)", 0);
    ASSERT_TRUE(online) << watching->out();
    interrupt(*listener, "scout");
    const auto offline = shown_after(R"("offline":[{"id":"scout","pending":0,)", *online);
    ASSERT_TRUE(offline) << watching->out();
    const auto sent = run_owl({"send", "scout", "wait for me", "--from", "boss"});
    EXPECT_EQ(sent.out, "queued for scout (waiting in its spool)\n") << sent.err;
    EXPECT_TRUE(shown_after(R"("offline":[{"id":"scout","pending":1,)", *offline)) << watching->out();
    watching->kill();
    EXPECT_TRUE(watching->wait_for_exit());
    // One outcome a line, each different from the one before.
    const auto outcomes = json_lines(watching->out());
    for (std::size_t i = 1; i < outcomes.size(); ++i) EXPECT_NE(outcomes[i], outcomes[i - 1]) << watching->out();
}

// A ring's question shows its asker in the printed line; the JSON line keeps the id to answer at.
TEST_F(OwlListen, RingsQuestionShowsItsAsker) {
    auto printing = listen({"scout"});
    const auto asked = run_owl({"ring", "scout", "are you there?", "--from", "boss", "--timeout", "0.5"});
    EXPECT_EQ(asked.status, 2) << asked.err;  // nobody answers
    ASSERT_TRUE(printing->wait_for_out_lines(1)) << printing->err();
    const std::string line = printing->out();
    EXPECT_TRUE(line.ends_with(" boss (ring): are you there?\n")) << line;
    interrupt(*printing, "scout");

    auto recording = listen({"scout", "--json"});
    (void)run_owl({"ring", "scout", "and now?", "--from", "boss", "--timeout", "0.5"});
    ASSERT_TRUE(recording->wait_for_out_lines(1)) << recording->err();
    const auto records = json_lines(recording->out());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]["from"].get<std::string>().starts_with("boss-ring-")) << records[0].dump();
    EXPECT_EQ(records[0]["reply_to"], records[0]["from"]);
    interrupt(*recording, "scout");
}

#ifndef _WIN32
TEST_F(OwlListen, EverySignalToEndReleasesThePerch) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        auto listener = listen({"scout"});
        listener->signal(signal);
        EXPECT_EQ(listener->wait_for_exit(), 0) << signal << ": " << listener->err();
        EXPECT_FALSE(fs::exists(owlery() / "scout" / "ready")) << signal;
        EXPECT_TRUE(registry_ids().empty()) << signal;
    }
}
#endif

// Killed without warning, as owl stop does, the listener leaves what the doctor repairs; messages
// sent meanwhile queue and the next listener hands them over once.
TEST_F(OwlListen, KilledListenerLeavesRepairableStateAndQueuedMessagesArriveOnce) {
    {
        auto listener = listen({"scout", "--json"});
        listener->kill();
        ASSERT_TRUE(listener->wait_for_exit());
    }
    const auto doctor = run_owl({"doctor", "--json", "--fix"});
    EXPECT_NE(doctor.out.find(R"({"name":"perch:scout","status":"warn","detail":"stale -- removed ready file"})"),
              std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find(R"("name":"registry","status":"warn","detail":"0 alive, 1 stale -- cleaned 1")"),
              std::string::npos)
        << doctor.out;
    EXPECT_TRUE(registry_ids().empty());

    const auto sent = run_owl({"send", "scout", "while you were out", "--from", "boss"});
    EXPECT_EQ(sent.out, "queued for scout (waiting in its spool)\n") << sent.err;
    auto listener = listen({"scout", "--json"});
    ASSERT_TRUE(listener->wait_for_out_lines(1)) << listener->err();
    const auto records = json_lines(listener->out());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["id"], 1);
    EXPECT_EQ(records[0]["body"], "while you were out");
    EXPECT_EQ(records[0]["via"], "spool");
    EXPECT_NE(run_owl({"list", "--json"}).out.find(R"("id":"scout","pending":0)"), std::string::npos);
    interrupt(*listener, "scout");
    EXPECT_EQ(json_lines(listener->out()).size(), 1u);
}

TEST_F(OwlListen, SecondListenerOfALiveIdIsRefused) {
    auto listener = listen({"scout"});
    const auto second = run_owl({"listen", "scout"});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "owl: agent scout is already live (pid " + std::to_string(listener->pid()) + ")\n");
    const auto nested = run_owl({"listen", "scout-w1"});
    EXPECT_EQ(nested.status, 2);
    EXPECT_TRUE(nested.err.starts_with("owl: cannot listen as scout-w1: an id that ends in")) << nested.err;
    EXPECT_TRUE(nested.err.ends_with("choose an id without that ending\n")) << nested.err;
    interrupt(*listener, "scout");
}

// listen and mcp create agents: an id outside the rule is one line with the rule, exit 2, and
// nothing made; a control character in it is shown harmlessly.
TEST_F(OwlListen, IdOutsideTheRuleIsRefusedWithTheRule) {
    const std::string rule =
        "an agent id is letters, digits, \".\", \"_\" and \"-\", at most 64 bytes, not starting with \"-\" or "
        "\".\", not ending with \".\", and not a device name (CON, NUL, COM1...)\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"listen", "bad id!"}, "owl: invalid id 'bad id!': " + rule},
        {{"listen", "--", "-x"}, "owl: invalid id '-x': " + rule},
        {{"listen", "clear\x1b[2J"}, "owl: invalid id 'clear\xEF\xBF\xBD[2J': " + rule},
        {{"mcp", "--id", "bad id!"}, "owl: invalid id 'bad id!': " + rule},
    };
    for (const auto& [args, expected] : runs) {
        const auto run = run_owl(args);
        EXPECT_EQ(run.status, 2) << args.back();
        EXPECT_EQ(run.err, expected);
    }
    EXPECT_TRUE(!fs::exists(owlery()) || fs::is_empty(owlery()));
}

// A program that cannot be run is refused before the perch is taken, with what keeps it from running.
TEST_F(OwlListen, ProgramThatCannotRunIsRefusedBeforeThePerchIsTaken) {
    const std::string home_text = path_to_utf8(home()).value();
    testing::write_file(home() / "tool.sh", "#!/bin/sh\necho hi\n");  // no execute permission
    testing::ScopedEnv path{{"PATH", home_text}};
    struct ProgramCase {
        std::string program;
        std::string why;
    };
    std::vector<ProgramCase> cases = {
        {"kiv-no-such-program", "no such program on PATH"},
        {home_text, "it is a directory"},
    };
#ifndef _WIN32
    // Windows runs a file by its name, whatever its permissions.
    cases.push_back({home_text + "/tool.sh", "it is not executable"});
    cases.push_back({"tool.sh", home_text + "/tool.sh is not executable"});  // the one PATH finds
#endif
    for (const ProgramCase& c : cases) {
        const auto run = run_owl({"listen", "scout", "--exec", c.program});
        EXPECT_EQ(run.status, 2) << c.program;
        EXPECT_EQ(run.err, "owl: cannot run " + c.program + ": " + c.why + "\n");
        EXPECT_FALSE(fs::exists(owlery() / "scout")) << c.program;
    }
}

// What a program writes to its standard error may echo a message anyone could send: it reaches the
// listener's standard error with its control characters made harmless.
TEST_F(OwlListen, ProgramDiagnosticsAreShownSafely) {
    auto listener = listen({"scout", "--exec", path_to_utf8(testing::helper_program("kiv_test_responder")).value(),
                            "complain", "\x1b[2J\rlistening as boss on 1.2.3.4:5"});
    EXPECT_EQ(run_owl({"send", "scout", "hi", "--from", "boss"}).status, 0);
    ASSERT_TRUE(listener->wait_for_err("listening as boss")) << listener->err();
    EXPECT_NE(listener->err().find("\xEF\xBF\xBD[2J\xEF\xBF\xBDlistening as boss on 1.2.3.4:5\n"), std::string::npos)
        << listener->err();
    EXPECT_EQ(listener->err().find('\x1b'), std::string::npos);
    interrupt(*listener, "scout");
}

// The frame limit and the per-connection time limit, seen from the senders' side.
TEST_F(OwlListen, OversizedFrameArrivesThroughTheSpoolAndASilentClientDelaysNobody) {
    auto listener = listen({"scout", "--json"});
    const auto address = registry_address(owlery(), "scout");
    ASSERT_TRUE(address);
    auto silent = connect_tcp(parse_socket_address(*address).value(), 2s);
    ASSERT_TRUE(silent) << silent.error();

    const auto sent_small = run_owl({"send", "scout", "small", "--from", "boss"});
    EXPECT_EQ(sent_small.out, "sent to scout\n") << sent_small.err;
    const std::string big(17u << 20, 'b');
    const auto sent_big = run_owl({"send", "scout", "--from", "boss"}, big);
    EXPECT_EQ(sent_big.out, "sent to scout (into its spool: its listener did not answer)\n") << sent_big.err;
    ASSERT_TRUE(listener->wait_for_out_lines(2)) << listener->err();
    std::map<std::string, std::string> via;
    for (const Json& record : json_lines(listener->out())) via[record["body"].get<std::string>().substr(0, 5)] = record["via"];
    EXPECT_EQ(via["bbbbb"], "spool");
    EXPECT_EQ(via["small"], "tcp");
    silent->reset();
    interrupt(*listener, "scout");
}

// Four sender processes while the listener is restarted once: every message its sender reported
// sent or queued arrives, exactly once.
TEST_F(OwlListen, FourSendersAcrossARestartLoseNothing) {
    constexpr int kPerSender = 250;
    auto first = listen({"scout", "--json"});
    std::vector<std::unique_ptr<BackgroundProcess>> senders;
    for (const char* name : {"s1", "s2", "s3", "s4"}) {
        senders.push_back(std::make_unique<BackgroundProcess>(testing::helper_program("kiv_test_sender"),
                                                              std::vector<std::string>{"scout", name, std::to_string(kPerSender)}));
    }
    first->wait_for_out_lines(200, 60s);  // midway, or as far as the senders got
    interrupt(*first, "scout");
    auto second = listen({"scout", "--json"});
    for (auto& sender : senders) EXPECT_TRUE(sender->wait_for_exit(300s)) << "a sender still runs";

    // What each sender said of each of its messages: "sent", "queued", or "failed" with why.
    std::map<std::string, std::string> outcomes;
    for (std::size_t s = 0; s < senders.size(); ++s) {
        const std::string name = "s" + std::to_string(s + 1) + "-";
        std::istringstream lines(senders[s]->out());
        std::string outcome;
        long index = 0;
        while (lines >> outcome >> index) outcomes[name + std::to_string(index)] = outcome;
        std::istringstream failures(senders[s]->err());
        for (std::string line; std::getline(failures, line);) {
            // A starved machine may keep a spool locked past a sender's busy timeout: the sender then
            // says the message went nowhere, which is no loss. Any other failure is.
            EXPECT_NE(line.find("database is locked"), std::string::npos) << line;
            if (line.starts_with("send ")) outcomes[name + line.substr(5, line.find(' ', 5) - 5)] = "failed";
        }
    }
    EXPECT_EQ(outcomes.size(), 4u * kPerSender);
    std::size_t reported = 0;
    for (const auto& [body, outcome] : outcomes) reported += outcome != "failed" ? 1u : 0u;

    std::map<std::string, int> received;
    auto count = [&] {
        received.clear();
        for (const auto* listener : {first.get(), second.get()}) {
            for (const Json& record : json_lines(listener->out())) ++received[record["body"].get<std::string>()];
        }
        return received.size();
    };
    // The second listener works through what waited in the spool meanwhile, which takes long on a
    // loaded machine: the wait ends when every message is shown, or when none has come for a while.
    auto quiet_until = std::chrono::steady_clock::now() + 60s;
    for (std::size_t shown = count(); shown < reported && std::chrono::steady_clock::now() < quiet_until;) {
        std::this_thread::sleep_for(50ms);
        if (const std::size_t now_shown = count(); now_shown > shown) {
            shown = now_shown;
            quiet_until = std::chrono::steady_clock::now() + 60s;
        }
    }
    interrupt(*second, "scout");
    count();
    // A missing message is told with its sender's outcome and what the spool holds of it.
    for (const auto& [body, outcome] : outcomes) {
        if (outcome == "failed" || received.contains(body)) continue;
        std::string spooled;
        for (const auto& row : testing::SqliteProbe(owlery() / "scout" / "spool.db")
                                   .rows("SELECT id, delivered, deferred FROM messages WHERE body = '" + body + "'")) {
            spooled += row + " ";
        }
        ADD_FAILURE() << body << " (" << outcome << ") never arrived; spool rows (id|delivered|deferred): " << spooled;
    }
    // A listener starved past the sender's wait for its answer (a loaded machine) hands the message
    // over and the sender stores it too: the one way a restart told to end may show a message twice,
    // and then that sender said its message went to the spool ("queued").
    for (const auto& [body, times] : received) {
        if (times == 2 && outcomes[body] == "queued") continue;
        EXPECT_EQ(times, 1) << body << " (" << outcomes[body] << ")";
    }
    if (HasFailure()) ADD_FAILURE() << "first listener:\n" << first->err() << "second listener:\n" << second->err();
}

TEST_F(OwlListen, ProgramAnswersTheSenderThroughItsOwnListener) {
    auto boss = listen({"boss", "--json"});
    auto reviewer = listen({"reviewer", "--exec", path_to_utf8(testing::helper_program("kiv_test_responder")).value(), "upper"});
    const auto sent = run_owl({"send", "reviewer", "please review", "--from", "boss"});
    EXPECT_EQ(sent.out, "sent to reviewer\n") << sent.err;
    ASSERT_TRUE(boss->wait_for_out_lines(1)) << boss->err() << reviewer->err();
    const auto records = json_lines(boss->out());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["from"], "");  // an answer is not answered again
    EXPECT_EQ(records[0]["body"], "PLEASE REVIEW");
    EXPECT_EQ(records[0]["via"], "tcp");
    EXPECT_EQ(reviewer->out(), "");  // messages go to the program, not to the terminal
    interrupt(*reviewer, "reviewer");
    interrupt(*boss, "boss");
}

TEST_F(OwlListen, InboxShowsAndTakesWhatWaits) {
    fs::create_directories(owlery() / "scout");
    ASSERT_TRUE(insert_message(owlery() / "scout", "boss", "first\nsecond line"));
    ASSERT_TRUE(insert_message(owlery() / "scout", "", "\x1b[2Jcleared?"));
    const auto peeked = run_owl({"inbox", "scout", "--json", "--peek"});
    EXPECT_EQ(peeked.status, 0) << peeked.err;
    EXPECT_EQ(json_lines(peeked.out).size(), 2u);

    testing::ScopedEnv owl{{"OWL", "scout"}};
    const auto taken = run_owl({"inbox", "--limit", "5"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    // "<time> <sender>: <text>", further lines indented, control characters shown harmlessly.
    const std::size_t stamp = std::string("2026-12-16T02:25:07Z").size();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = taken.out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(taken.out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u) << taken.out;
    EXPECT_EQ(lines[0].substr(stamp), " boss: first");
    EXPECT_EQ(lines[1], "    second line");
    EXPECT_EQ(lines[2].substr(stamp), " -: \xEF\xBF\xBD[2Jcleared?");
    EXPECT_EQ(pending_count(owlery() / "scout"), 0);

    const auto empty = run_owl({"inbox", "--json"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    const auto ghost = run_owl({"inbox", "ghost"});
    EXPECT_EQ(ghost.status, 1);
    EXPECT_EQ(ghost.out, "");
    EXPECT_EQ(ghost.err, "no perch named ghost\n");
    EXPECT_FALSE(fs::exists(owlery() / "ghost"));
}

TEST_F(OwlListen, WhoamiTellsWhetherTheAgentIsLive) {
    testing::ScopedEnv owl{{"OWL", "scout"}};
    EXPECT_EQ(run_owl({"whoami"}).err,
              "scout (not live: no perch named scout; start it with \"owl listen scout\", or see \"owl list\")\n");
    auto listener = listen({"scout"});
    EXPECT_EQ(run_owl({"whoami", "--json"}).out, "{\"owl_id\":\"scout\",\"is_live\":true}\n");
    interrupt(*listener, "scout");
    testing::ScopedEnv unset{{"OWL", std::nullopt}};
    const auto none = run_owl({"whoami"});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.starts_with("owl: OWL is not set")) << none.err;
}

}  // namespace
}  // namespace kiv
