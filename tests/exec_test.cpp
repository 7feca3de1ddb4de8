#include "kiv/exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/path_text.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Exec : public testing::HomeTest {
protected:
    ExecOptions responder(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
        return {path_to_utf8(testing::helper_program("kiv_test_responder")).value(), std::move(args), timeout};
    }
    ExecReport run(const ExecOptions& options, const ReceivedMessage& message) {
        return run_exec("me", options, message, [] { return false; });
    }
};

// The body is data: shell syntax in it reaches the program byte for byte and runs nothing.
TEST_F(Exec, ProgramGetsTheBodyOnItsInputAndTheMessageInItsEnvironment) {
    const fs::path record = home() / "record.txt";
    const std::string body = "$(touch pwned); `touch pwned` | rm -rf x; \"quoted\"\n\xC3\xA9";
    const ExecReport report = run(responder({"record", path_to_utf8(record).value()}),
                                  {std::nullopt, "", body, MessageVia::Tcp, 1});
    EXPECT_TRUE(report.handed_over) << report.problem.value_or(Error{}).message;
    EXPECT_EQ(testing::read_file_text(record), "me||tcp|" + body);
    EXPECT_FALSE(fs::exists(home() / "pwned"));
    EXPECT_FALSE(report.reply);  // nothing printed, and no sender to answer
}

TEST_F(Exec, OutputGoesBackToTheSender) {
    testing::make_perch(owlery() / "boss", "");
    const ExecReport report = run(responder({"upper"}), {3, "boss", "are you there?", MessageVia::Spool, 1});
    EXPECT_TRUE(report.handed_over) << report.problem.value_or(Error{}).message;
    ASSERT_TRUE(report.reply);
    EXPECT_EQ(report.reply->status, SendStatus::Queued);
    // The answer names no sender: were boss's own program to answer it, nothing would come back.
    EXPECT_EQ(spooled(owlery() / "boss"), std::vector<std::string>{"|ARE YOU THERE?"});
}

// A spool row may hold any sender its writer put there; one that no sender could give (a NUL would
// end the variable early on POSIX and start another on Windows) is handed on as none, and not answered.
TEST_F(Exec, SenderWithAControlCharacterIsNoOneToAnswer) {
    testing::make_perch(owlery() / "boss", "");
    const fs::path record = home() / "record.txt";
    const ExecReport report = run(responder({"record", path_to_utf8(record).value()}),
                                  {4, std::string("boss\0OWL_ID=x", 13), "hi", MessageVia::Spool, 1});
    EXPECT_TRUE(report.handed_over) << report.problem.value_or(Error{}).message;
    EXPECT_EQ(testing::read_file_text(record), "me||spool|hi");
    EXPECT_FALSE(report.reply);
    EXPECT_FALSE(fs::exists(owlery() / "boss" / "spool.db"));
}

TEST_F(Exec, FailureOrTimeLimitIsNotAHandOver) {
    const ExecReport failed = run(responder({"exit", "3"}), {std::nullopt, "", "x", MessageVia::Tcp, 1});
    EXPECT_FALSE(failed.handed_over);
    ASSERT_TRUE(failed.problem);
    EXPECT_EQ(failed.problem->code, ErrorCode::ProgramFailed);
    EXPECT_TRUE(failed.problem->message.ends_with("exited with status 3")) << *failed.problem;

    const auto started = std::chrono::steady_clock::now();
    const ExecReport slow = run(responder({"sleep", "60"}, 300ms), {std::nullopt, "", "x", MessageVia::Tcp, 1});
    EXPECT_FALSE(slow.handed_over);
    ASSERT_TRUE(slow.problem);
    EXPECT_EQ(slow.problem->code, ErrorCode::ProgramFailed);
    EXPECT_TRUE(slow.problem->message.ends_with("was ended before it finished")) << *slow.problem;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    const ExecReport missing = run({"no-such-program-kiv", {}, 60s}, {std::nullopt, "", "x", MessageVia::Tcp, 1});
    EXPECT_FALSE(missing.handed_over);
    ASSERT_TRUE(missing.problem);
    EXPECT_EQ(missing.problem->code, ErrorCode::ProgramFailed);
    EXPECT_TRUE(missing.problem->message.starts_with("cannot start no-such-program-kiv")) << *missing.problem;
}

// What the program leaves running when it exits ends with its turn: a message's program never
// leaves work behind that nobody waits for.
TEST_F(Exec, WhatTheProgramLeftRunningEndsWithIt) {
    const fs::path pids = home() / "pids";
    const ExecReport report = run(responder({"spawn", path_to_utf8(pids).value(), "0"}), {std::nullopt, "", "x", MessageVia::Tcp, 1});
    EXPECT_TRUE(report.handed_over) << report.problem.value_or(Error{}).message;
    std::uint32_t program = 0;
    std::uint32_t child = 0;
    std::istringstream(testing::read_file_text(pids)) >> program >> child;
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(testing::process_ends(child, 30s));
}

// A program that writes without end is kept to the most a message can be, and ended by its limit.
// The limit leaves room for a start-up of seconds (wine, a busy machine) before the flood passes the
// most a message can be.
TEST_F(Exec, EndlessOutputIsCutAtTheLimit) {
    const ExecReport report = run(responder({"flood"}, 10s), {std::nullopt, "boss", "x", MessageVia::Tcp, 1});
    EXPECT_FALSE(report.handed_over);
    EXPECT_TRUE(report.output_cut);
    EXPECT_FALSE(report.reply) << "a program ended by its limit answers nothing";
}

}  // namespace
}  // namespace kiv
