// owl ring end to end, as separate processes: a listener that hands questions to a program, and
// rings that wait for its answers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"
#include "support/owlery_listing.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::run_owl;


// Checks what a ring prints, the status it exits with and what it leaves in the owlery, with the
// listener and each ring running as processes of their own. A test starts a listener whose program
// answers, fails or sleeps as the mode says, rings it, and then ends it through its poison file.
// Where leftovers matter, the perches and rows are listed once the listener is up and again after
// the rings, and the two listings must be equal. Exit status 1 goes with a question that was not
// delivered to a live agent, 2 with one that got no answer or was interrupted.
class OwlRing : public testing::HomeTest {
protected:
    // "reviewer" handing each question to the responder in `mode`.
    std::unique_ptr<BackgroundProcess> reviewer(const std::vector<std::string>& mode) {
        std::vector<std::string> args{"listen", "reviewer", "--exec",
                                      path_to_utf8(testing::helper_program("kiv_test_responder")).value()};
        // The mode follows the responder's path, so its words become the program's own arguments,
        // such as "sleep" and "60".
        args.insert(args.end(), mode.begin(), mode.end());
        auto process = std::make_unique<BackgroundProcess>(testing::owl_program(), args);
        // Returns only after the listener has announced itself, so a ring sent next finds it live.
        // EXPECT is used because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(process->wait_for_err("listening as reviewer on ")) << process->err();
        return process;
    }
    void end(BackgroundProcess& listener) {
        std::ofstream(owlery() / "reviewer" / "poison").close();  // as stop tells an agent to give up
        // The limit is longer than the 60 seconds for which the sleeping responder may still be
        // running.
        EXPECT_EQ(listener.wait_for_exit(90s), 0) << listener.err();
    }
};

TEST_F(OwlRing, AnswerIsPrintedAloneOrAsTheOutcome) {
    auto listener = reviewer({"upper"});
    // Taken with the listener already up, so that its own perch and row are in both listings and
    // only what the rings leave would differ.
    const auto before = testing::perches_and_rows(owlery());
    const auto answered = run_owl({"ring", "reviewer", "hi"});
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.out, "HI\n");
    const auto json = run_owl({"ring", "reviewer", "hi", "--json"});
    EXPECT_EQ(json.out, R"({"target":"reviewer","status":"sent_and_replied","reply":"HI"})" "\n") << json.err;
    EXPECT_EQ(testing::perches_and_rows(owlery()), before) << "the answer perches must be gone";
    end(*listener);

    // The asked agent's history holds each exchange: the question under the asker's own id, then the
    // answer, from the agent to the asker.
    auto again = reviewer({"upper"});
    ASSERT_EQ(run_owl({"ring", "reviewer", "hello", "--from", "boss"}).out, "HELLO\n");
    end(*again);
    // The two rings before gave no --from, so the filter leaves them out; it keeps the answer too,
    // although that line goes from reviewer to boss.
    const auto logged = run_owl({"log", "reviewer", "--from", "boss"});
    EXPECT_EQ(logged.status, 0) << logged.err;
    std::vector<std::string> lines;
    std::istringstream text(logged.out);
    // Drops everything up to the first space of each line. In a line without a space, find gives
    // npos, adding 1 wraps to 0, and the line stays whole.
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"boss -> reviewer (tcp, ring): hello",
                                               "reviewer -> boss (tcp, ring answer): HELLO"}));
}

TEST_F(OwlRing, AgentNotRunningGetsItLaterThroughItsSpool) {
    {
        // A listener that has come and gone leaves the perch behind, which is why a ring to
        // reviewer is queued below instead of being refused as unknown.
        auto listener = reviewer({"upper"});
        end(*listener);
    }
    // Standard output is the answer alone: each outcome without one is told on standard error, exit 1.
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // Only the first row leaves a message in the spool: the next two name no existing perch, and a
    // body of nothing but white space counts as empty.
    const Row rows[] = {
        {{"ring", "reviewer", "when you are back", "--from", "boss"},
         "queued for reviewer (no answer: the question waits in its spool)\n"},
        {{"ring", "reviewr", "hello?"}, "no perch named reviewr; did you mean reviewer?\n"},
        {{"ring", "nobody", "hello?"}, "no perch named nobody; start it with \"owl listen nobody\", or see \"owl list\"\n"},
        {{"ring", "reviewer", "  \n"}, "message is empty\n"},
    };
    for (const Row& row : rows) {
        const auto run = run_owl(row.args);
        EXPECT_EQ(run.status, 1) << row.args[1];
        EXPECT_EQ(run.out, "") << row.args[1];
        EXPECT_EQ(run.err, row.err);
    }
    // With --json the outcome goes to standard output even without an answer, with a null reply,
    // while the status stays 1. This is the second question left in the spool.
    const auto json = run_owl({"ring", "reviewer", "later", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, R"({"target":"reviewer","status":"queued","reply":null})" "\n");
    auto listener = std::make_unique<BackgroundProcess>(testing::owl_program(),
                                                        std::vector<std::string>{"listen", "reviewer", "--json"});
    // Two lines for the two queued questions, "when you are back" and "later"; without --exec the
    // listener prints the messages itself.
    ASSERT_TRUE(listener->wait_for_out_lines(2)) << listener->err();
    EXPECT_NE(listener->out().find(R"("from":"boss","body":"when you are back","via":"spool")"), std::string::npos)
        << listener->out();
    end(*listener);
}

TEST_F(OwlRing, NoAnswerEndsAfterTheTimeoutAndLeavesTheOwleryAsItWas) {
    auto listener = reviewer({"sleep", "60"});
    const auto before = testing::perches_and_rows(owlery());
    // The program sleeps for 60 seconds, so the 2-second timeout runs out long before it could
    // answer.
    const auto unanswered = run_owl({"ring", "reviewer", "hello?", "--timeout", "2"});
    EXPECT_EQ(unanswered.status, 2);
    EXPECT_TRUE(unanswered.err.starts_with("owl: message delivered to reviewer, but no reply came within 2 seconds"))
        << unanswered.err;
    EXPECT_EQ(unanswered.out, "");
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
    end(*listener);
}

// A program that fails, or answers nothing, ends the ring at once with why (its time is far off).
TEST_F(OwlRing, ProgramThatFailsOrPrintsNothingEndsTheRingAtOnce) {
    struct Row {
        std::vector<std::string> mode;
        std::string why;
    };
    // The second program does print something, but a lone space counts as no answer.
    const Row rows[] = {{{"exit", "3"}, "exited with status 3\n"}, {{"say", " "}, "its program printed no answer\n"}};
    for (const Row& row : rows) {
        auto listener = reviewer(row.mode);
        const auto rung = run_owl({"ring", "reviewer", "ready?", "--timeout", "600"});
        EXPECT_EQ(rung.status, 2) << row.mode[0];
        EXPECT_EQ(rung.out, "") << row.mode[0];
        EXPECT_TRUE(rung.err.starts_with("owl: message delivered to reviewer, but no answer will come: ")) << rung.err;
        EXPECT_TRUE(rung.err.ends_with(row.why)) << rung.err;
        end(*listener);
        // With an error code passed in, remove_all reports a failure there instead of throwing.
        std::error_code ignored;
        fs::remove_all(owlery() / "reviewer", ignored);  // the next row's listener starts afresh
    }
}

#ifndef _WIN32
TEST_F(OwlRing, InterruptedRingTakesItsAnswerPerchAway) {
    auto listener = reviewer({"sleep", "60"});
    const auto before = testing::perches_and_rows(owlery());
    // Runs in the background because run_owl hands back a finished run, which would leave no
    // process to interrupt.
    BackgroundProcess ring(testing::owl_program(), {"ring", "reviewer", "hello?", "--timeout", "120"});
    // Until the answer perch is there, the ring has not started waiting.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testing::perches_and_rows(owlery()) == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ring.signal(SIGINT);
    EXPECT_EQ(ring.wait_for_exit(), 2);
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
    end(*listener);
}
#endif

// Ten rings at once from separate processes: each gets the answer to its own question.
TEST_F(OwlRing, ConcurrentRingsEachGetTheirOwnAnswer) {
    auto listener = reviewer({"upper"});
    std::vector<std::unique_ptr<BackgroundProcess>> rings;
    for (int i = 0; i < 10; ++i) {
        // All ten are started before the first is waited for, so their questions can overlap at
        // the one listener.
        rings.push_back(std::make_unique<BackgroundProcess>(
            testing::owl_program(), std::vector<std::string>{"ring", "reviewer", "question " + std::to_string(i),
                                                             "--timeout", "120"}));
    }
    for (std::size_t i = 0; i < rings.size(); ++i) {
        // Longer than the ring's own 120 seconds, so a ring without an answer ends by itself and
        // its error text can be shown.
        EXPECT_EQ(rings[i]->wait_for_exit(150s), 0) << rings[i]->err();
        // The number ties each answer to its question: the ring at index 3 asked "question 3" and
        // must print "QUESTION 3", so swapped answers would fail here.
        EXPECT_EQ(rings[i]->out(), "QUESTION " + std::to_string(i) + "\n");
    }
    end(*listener);
}

}  // namespace
}  // namespace kiv
