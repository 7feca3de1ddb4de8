// A message whose program keeps failing, as a person supervising agents sees it: parked after its
// last try, shown by list and log with why, and handed back by owl retry.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_owl;

// Watches from outside a listener whose program fails on every message, through a file the program
// writes to and through the output of list, log and retry. The line count of that file tells the
// first test how far things are: three lines mean three tries, and six mean that the message was
// handed back and tried again. The second test needs no listener and checks retry's exit status
// and output when nothing is parked or its arguments do not fit.
class OwlParked : public testing::HomeTest {
protected:
    // How many times the program has run: it writes one line per message it was given.
    std::size_t runs() const {
        // Opened afresh for each count; while the program has not yet made the file, the open
        // fails and the count is 0.
        std::ifstream file(runs_file_);
        std::size_t lines = 0;
        for (std::string line; std::getline(file, line);) ++lines;
        return lines;
    }
    bool runs_reach(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (runs() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        // Counts once more after the loop, so a run that came in just at the deadline still
        // passes.
        return runs() >= count;
    }
    fs::path runs_file_ = home() / "runs.txt";
};

TEST_F(OwlParked, FailingProgramParksTheMessageAndRetryHandsItBack) {
    testing::BackgroundProcess listener(
        testing::owl_program(), {"listen", "scout", "--exec", path_to_utf8(testing::helper_program("kiv_test_responder")).value(),
                                 "count", path_to_utf8(runs_file_).value(), "3"});
    ASSERT_TRUE(listener.wait_for_err("listening as scout on ", 60s)) << listener.err();
    ASSERT_EQ(run_owl({"send", "scout", "build it", "--from", "boss"}).status, 0);
    ASSERT_TRUE(runs_reach(3)) << listener.err();

    // Parked once its third try has been counted: list and log say so, with why.
    std::string listed;
    // The file's third line can appear before the listener has counted that failure, so list is
    // asked again until it shows the message as parked or a minute is over.
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         listed.find("\"parked\":1") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
        listed = run_owl({"list", "--json"}).out;
    }
    // A parked message still counts as pending, so both numbers are 1 for the same message.
    EXPECT_NE(listed.find(R"("pending":1,)"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"parked\":1"), std::string::npos) << listed;
    const auto table = run_owl({"list"});
    EXPECT_NE(table.out.find("PENDING  PARKED"), std::string::npos) << table.out;
    const auto logged = run_owl({"log", "scout"});
    EXPECT_NE(logged.out.find("parked after 3 failures: "), std::string::npos) << logged.out;
    EXPECT_NE(logged.out.find("exited with status 3): build it"), std::string::npos) << logged.out;

    const auto retried = run_owl({"retry", "scout"});
    EXPECT_EQ(retried.status, 0) << retried.err;
    EXPECT_EQ(retried.out, "handed back 1 parked message to scout\n");
    // The file is never emptied, so the three runs before the retry and three new ones make 6.
    EXPECT_TRUE(runs_reach(6)) << "the listener did not try it again: " << listener.err();

    std::ofstream(owlery() / "scout" / "poison").close();
    EXPECT_EQ(listener.wait_for_exit(60s), 0) << listener.err();
}

TEST_F(OwlParked, RetryWithNothingParkedOrNoPerch) {
    // The bare directory is enough of a perch for retry to answer with status 0; "nosuch" has none
    // and gets 1.
    fs::create_directories(owlery() / "scout");
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
        // Only the start of standard error is compared, so an empty string here accepts whatever
        // was written there.
        std::string err_start;
    };
    const Row rows[] = {
        {{"retry", "scout"}, 0, "", "no parked messages for scout\n"},
        {{"retry", "--all", "--json"}, 0, "{\"retried\":[]}\n", ""},
        {{"retry", "nosuch"}, 1, "", "no perch named nosuch"},
        {{"retry"}, 2, "", "owl: retry takes an ID or --all, not neither\n"},
        {{"retry", "scout", "--all"}, 2, "", "owl: retry takes an ID or --all, not both\n"},
    };
    for (const Row& row : rows) {
        const auto run = run_owl(row.args);
        EXPECT_EQ(run.status, row.status) << row.args.back() << ": " << run.err;
        EXPECT_EQ(run.out, row.out) << row.args.back();
        EXPECT_TRUE(run.err.starts_with(row.err_start)) << row.args.back() << ": " << run.err;
    }
}

}  // namespace
}  // namespace kiv
