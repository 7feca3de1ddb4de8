// What the ways a listener ends do to the messages sent to it, as separate processes: a message that
// `owl send` reported sent or queued is printed, by the listener or by the next one, whatever the
// end (stopped and killed, `owl stop`, terminated while its output is not read, with idle peers
// connected, or with sends under way). Two listeners started together leave one holding.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/log.h"
#include "platform/net.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/socket_address.h"
#include "store/registry.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"
#include "support/spawned_pids.h"
#include "support/sqlite_probe.h"

#ifndef _WIN32
#include <signal.h>

#include "support/stopped_listener.h"
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using Json = nlohmann::json;

class ListenerEnd : public testing::HomeTest {
protected:
    std::unique_ptr<BackgroundProcess> listen(const std::vector<std::string>& extra,
                                              BackgroundProcess::Output output = BackgroundProcess::Output::File) {
        std::vector<std::string> args{"listen", "scout"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto process = std::make_unique<BackgroundProcess>(testing::owl_program(), args, output);
        EXPECT_TRUE(process->wait_for_err("listening as scout on ")) << process->err();
        return process;
    }

    // Sends each body from a process of its own, all at once; which way each send said its message
    // went, in the words of the test's sender: "sent" (over TCP), "queued" (into the spool, the agent
    // live or not), or its whole output when it was neither.
    std::map<std::string, std::string> send_all(const std::vector<std::string>& bodies) {
        std::vector<std::unique_ptr<BackgroundProcess>> senders;
        for (const std::string& body : bodies) {
            senders.push_back(std::make_unique<BackgroundProcess>(
                testing::owl_program(), std::vector<std::string>{"send", "scout", body, "--from", "boss"}));
        }
        std::map<std::string, std::string> outcomes;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_TRUE(senders[i]->wait_for_exit(120s)) << bodies[i];
            outcomes[bodies[i]] = word_of(senders[i]->out() + senders[i]->err());
        }
        return outcomes;
    }

    static std::string word_of(const std::string& output) {
        if (output.starts_with("queued for ") || output.starts_with("sent to scout (into its spool")) return "queued";
        if (output == "sent to scout\n") return "sent";
        return output;
    }

    // The bodies of the whole JSON lines printed (a line cut short by the end is left out), and how
    // often each.
    static std::map<std::string, int> printed(const std::string& out) {
        std::map<std::string, int> bodies;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (lines.eof()) break;  // no line feed after it: cut short
            ++bodies[Json::parse(line)["body"].get<std::string>()];
        }
        return bodies;
    }

    // Starts the next listener, which prints what waits in the spool, and adds what it printed to
    // `before` once `expected` bodies are there in all (or a minute has passed).
    std::map<std::string, int> after_restart(std::map<std::string, int> before, std::size_t expected) {
        auto next = listen({"--json"});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::map<std::string, int> all;
        for (;;) {
            all = before;
            for (const auto& [body, count] : printed(next->out())) all[body] += count;
            if (all.size() >= expected || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(50ms);
        }
        stop_listener(*next);
        return all;
    }

    void stop_listener(BackgroundProcess& listener) {
#ifdef _WIN32
        testing::write_file(owlery() / "scout" / "poison", "");
#else
        listener.signal(SIGTERM);
#endif
        EXPECT_EQ(listener.wait_for_exit(60s), 0) << listener.err();
    }

    // Every message a send reported sent or queued was printed, at least once.
    static void expect_nothing_lost(const std::map<std::string, std::string>& outcomes,
                                    const std::map<std::string, int>& printed_bodies) {
        for (const auto& [body, outcome] : outcomes) {
            EXPECT_TRUE(outcome == "sent" || outcome == "queued") << body << ": " << outcome;
            EXPECT_TRUE(printed_bodies.contains(body)) << body << " was " << outcome << " and never printed";
        }
    }

    std::vector<TcpConnection> idle_peers(std::size_t count) {
        const auto address = parse_socket_address(registry_address(owlery(), "scout").value_or("")).value();
        std::vector<TcpConnection> peers;
        for (std::size_t i = 0; i < count; ++i) {
            auto peer = connect_tcp(address, 2s);
            EXPECT_TRUE(peer) << peer.error();
            if (peer) peers.push_back(std::move(*peer));
        }
        return peers;
    }
};

TEST_F(ListenerEnd, TwoListenersStartedTogetherLeaveOneHolding) {
    BackgroundProcess first(testing::owl_program(), {"listen", "scout"});
    BackgroundProcess second(testing::owl_program(), {"listen", "scout"});
    // One says it listens; the other gives up with the holder's pid, whichever started first.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !first.wait_for_exit(0ms) && !second.wait_for_exit(0ms)) {
        std::this_thread::sleep_for(20ms);
    }
    BackgroundProcess& loser = first.wait_for_exit(0ms) ? first : second;
    BackgroundProcess& holder = &loser == &first ? second : first;
    EXPECT_EQ(loser.wait_for_exit(0ms), 2) << loser.err();
    EXPECT_EQ(loser.err(), "owl: agent scout is already live (pid " + std::to_string(holder.pid()) + ")\n");
    ASSERT_TRUE(holder.wait_for_err("listening as scout on ")) << holder.err();
    EXPECT_EQ(registry_pid(owlery(), "scout"), holder.pid());
    stop_listener(holder);
}

// Ended outright while it runs a message's program: the program and what it started end with it,
// and the message, answered "sent", is handed over again by the next listener.
TEST_F(ListenerEnd, StopEndsTheProgramAndWhatItStartedAndTheMessageComesAgain) {
    const fs::path pids = home() / "pids";
    auto listener = listen({"--exec", path_to_utf8(testing::helper_program("kiv_test_responder")).value(), "spawn",
                            path_to_utf8(pids).value(), "600"});
    EXPECT_EQ(send_all({"the question"}), (std::map<std::string, std::string>{{"the question", "sent"}}));
    const auto [program, child] = testing::spawned_pids(pids);
    ASSERT_NE(program, 0u);
    ASSERT_NE(child, 0u);

    const auto stopped = testing::run_owl({"stop", "scout"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(listener->wait_for_exit(60s));
    EXPECT_TRUE(testing::process_ends(program, 30s)) << "the program outlived its listener";
    EXPECT_TRUE(testing::process_ends(child, 30s)) << "what the program started outlived the listener";

    const auto all = after_restart({}, 1);
    EXPECT_EQ(all, (std::map<std::string, int>{{"the question", 1}}));
}

// A listener killed while it hands a message over leaves its program the whole body or nothing: the
// program's input is a file written whole before the program starts. Here the program itself kills
// its listener as it starts, before it reads a byte: the moment when a body fed through a pipe was
// cut short. The next listener hands the message over again, whole.
TEST_F(ListenerEnd, ProgramNeverRunsOnPartOfABodyWhenItsListenerIsKilled) {
    const std::string responder = path_to_utf8(testing::helper_program("kiv_test_responder")).value();
    const fs::path first_sizes = home() / "first-sizes";
    const fs::path next_sizes = home() / "next-sizes";
    const fs::path listener_pid = home() / "listener-pid";
    auto listener = listen(
        {"--exec", responder, "size", path_to_utf8(first_sizes).value(), path_to_utf8(listener_pid).value()});
    testing::write_file(listener_pid, std::to_string(listener->pid()));
    const std::string body(2 * 1024 * 1024 + 1, 'b');  // far more than a pipe holds
    const auto sent = testing::run_owl({"send", "scout", "--from", "boss"}, body);
    EXPECT_EQ(sent.status, 0) << sent.err;  // sent, or queued once the listener had gone: it comes again
    EXPECT_TRUE(listener->wait_for_exit(60s)) << "the program did not end its listener";

    auto next = listen({"--exec", responder, "size", path_to_utf8(next_sizes).value()});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!testing::read_file_text(next_sizes).ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    stop_listener(*next);
    const std::string whole = std::to_string(body.size()) + "\n";
    EXPECT_EQ(testing::read_file_text(next_sizes), whole);
    // The killed listener's program read the whole body, or was ended with its listener before it
    // wrote down what it read.
    const std::string first = testing::read_file_text(first_sizes);
    EXPECT_TRUE(first == whole || first == "<missing>") << first;
}

// Killed or stopped while its program runs, the listener leaves nothing running of what the program
// started, whatever that did to get away (POSIX: a session of its own; Windows: detached, in a
// process group of its own, asking to leave the job).
TEST_F(ListenerEnd, WhatTheProgramStartedEndsWithTheListenerWhereverItWent) {
    const std::string responder = path_to_utf8(testing::helper_program("kiv_test_responder")).value();
    const struct {
        const char* id;
        bool killed;  // else told to stop: SIGTERM on POSIX, its "poison" on Windows
    } rows[] = {{"killed", true}, {"stopped", false}};
    for (const auto& row : rows) {
        const fs::path pids = home() / (std::string(row.id) + "-pids");
        BackgroundProcess listener(testing::owl_program(),
                                   {"listen", row.id, "--exec", responder, "escape", path_to_utf8(pids).value(), "600"});
        ASSERT_TRUE(listener.wait_for_err("listening as ")) << row.id << ": " << listener.err();
        const auto sent = testing::run_owl({"send", row.id, "the question"});
        EXPECT_EQ(sent.status, 0) << row.id << ": " << sent.err;
        const auto [program, grandchild] = testing::spawned_pids(pids);
        ASSERT_NE(grandchild, 0u) << row.id;
        if (row.killed) {
            listener.kill();
        } else {
#ifdef _WIN32
            testing::write_file(owlery() / row.id / "poison", "");
#else
            listener.signal(SIGTERM);
#endif
        }
        EXPECT_TRUE(listener.wait_for_exit(60s)) << row.id;
        EXPECT_TRUE(testing::process_ends(program, 30s)) << row.id << ": the program outlived its listener";
        EXPECT_TRUE(testing::process_ends(grandchild, 30s))
            << row.id << ": what the program started outlived its listener";
    }
}

// Listeners killed one after another while a sender sends: whatever any of them printed is in the
// agent's history (kept before its sender was answered, or stored by its sender, unanswered, and
// printed again), and nothing the sender was told went is missing.
TEST_F(ListenerEnd, KilledListenersLeaveInTheHistoryEverythingTheyPrinted) {
    constexpr int kMessages = 300;
    auto listener = listen({"--json"});
    auto sender = std::make_unique<BackgroundProcess>(testing::helper_program("kiv_test_sender"),
                                                      std::vector<std::string>{"scout", "s", std::to_string(kMessages)});
    std::map<std::string, int> all;
    for (int round = 0; round < 4 && (round == 0 || !sender->wait_for_exit(0ms)); ++round) {
        if (round > 0) listener = listen({"--json"});
        // Killed once it has printed some, or at once should the sender have ended meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!listener->wait_for_out_lines(20, 200ms) && !sender->wait_for_exit(0ms) &&
               std::chrono::steady_clock::now() < deadline) {
        }
        listener->kill();
        EXPECT_TRUE(listener->wait_for_exit());
        for (const auto& [body, count] : printed(listener->out())) all[body] += count;
    }
    EXPECT_EQ(sender->wait_for_exit(120s), 0) << sender->err();
    std::map<std::string, std::string> outcomes;
    std::istringstream lines(sender->out());
    for (std::string word, number; lines >> word >> number;) outcomes["s-" + number] = word;
    EXPECT_EQ(outcomes.size(), std::size_t{kMessages});
    all = after_restart(all, outcomes.size());
    expect_nothing_lost(outcomes, all);

    const auto logged = log_result({.id = "scout"});
    ASSERT_TRUE(logged) << logged.error();
    std::set<std::string> kept;
    for (const LogEntry& entry : logged->entries) kept.insert(entry.body);
    for (const auto& [body, count] : all) EXPECT_TRUE(kept.contains(body)) << body << " was printed, and is not in the history";
}

#ifndef _WIN32
TEST_F(ListenerEnd, StoppedThenKilledListenerLosesNothing) {
    auto listener = listen({"--json"});
    testing::stop_holding_no_lock(*listener, owlery() / "scout" / "spool.db");
    const std::vector<std::string> bodies{"m0", "m1", "m2", "m3", "m4"};
    const auto outcomes = send_all(bodies);
    listener->kill();
    EXPECT_TRUE(listener->wait_for_exit());
    const auto all = after_restart(printed(listener->out()), bodies.size());
    expect_nothing_lost(outcomes, all);
    for (const auto& [body, count] : all) EXPECT_EQ(count, 1) << body;
}

TEST_F(ListenerEnd, TerminatedWithManyIdlePeersLosesNothing) {
    auto listener = listen({"--json"});
    const auto peers = idle_peers(200);
    const std::vector<std::string> bodies{"important 1", "important 2", "important 3", "important 4", "important 5"};
    const auto outcomes = send_all(bodies);
    // Idle connections hold up nobody: every send was answered in time.
    for (const auto& [body, outcome] : outcomes) EXPECT_EQ(outcome, "sent") << body;
    listener->signal(SIGTERM);
    EXPECT_EQ(listener->wait_for_exit(60s), 0) << listener->err();
    const auto all = after_restart(printed(listener->out()), bodies.size());
    expect_nothing_lost(outcomes, all);
    for (const auto& [body, count] : all) EXPECT_EQ(count, 1) << body;
}

TEST_F(ListenerEnd, TerminatedWhileSendsAreUnderWayLosesNothing) {
    auto listener = listen({"--json"});
    const auto peers = idle_peers(64);
    auto sender = std::make_unique<BackgroundProcess>(testing::helper_program("kiv_test_sender"),
                                                      std::vector<std::string>{"scout", "s", "200"});
    ASSERT_TRUE(sender->wait_for_out_lines(20, 60s)) << sender->err();
    listener->signal(SIGTERM);
    EXPECT_EQ(listener->wait_for_exit(60s), 0) << listener->err();
    EXPECT_EQ(sender->wait_for_exit(120s), 0) << sender->err();

    std::map<std::string, std::string> outcomes;
    std::istringstream lines(sender->out());
    for (std::string word, number; lines >> word >> number;) outcomes["s-" + number] = word;
    EXPECT_EQ(outcomes.size(), 200u);
    const auto all = after_restart(printed(listener->out()), outcomes.size());
    expect_nothing_lost(outcomes, all);
}
#endif

// A reader that takes nothing (a stalled pipe) holds the listener in its write of a message; told to
// stop, it gives the write up and ends, and the message waits for the next start.
TEST_F(ListenerEnd, TerminatedWhileItsOutputIsNotReadLosesNothing) {
    auto listener = listen({"--json"}, BackgroundProcess::Output::StalledPipe);
    // Far more than a pipe holds: the listener is left writing it.
    const std::string big(512 * 1024, 'b');
    const auto sent_big = testing::run_owl({"send", "scout", "--from", "boss"}, big);
    EXPECT_EQ(sent_big.out, "sent to scout\n") << sent_big.err;
    auto sender = std::make_unique<BackgroundProcess>(testing::helper_program("kiv_test_sender"),
                                                      std::vector<std::string>{"scout", "s", "100"});
    EXPECT_TRUE(sender->wait_for_exit(120s)) << sender->err();
    // Told to stop while its write of the big message is blocked: it gives the write up and ends.
    stop_listener(*listener);

    std::map<std::string, std::string> outcomes{{big, "sent"}};
    std::istringstream lines(sender->out());
    for (std::string word, number; lines >> word >> number;) outcomes["s-" + number] = word;
    EXPECT_EQ(outcomes.size(), 101u);
    const auto all = after_restart(printed(listener->take_stalled_output()), outcomes.size());
    expect_nothing_lost(outcomes, all);
}

}  // namespace
}  // namespace kiv
