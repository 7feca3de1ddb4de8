#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/spawned_pids.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A process ended outright (a kill, no chance to clean up) takes the program it runs with it, and
// what that program started, also after an earlier program of that process has come and gone.
TEST(Subprocess, ProgramAndWhatItStartedEndWithTheProcessThatStartedIt) {
    testing::TempDir temp;
    const auto pids = temp.path() / "pids";
    std::optional<testing::ChildProcess> starter;
    starter.emplace(testing::helper_program("kiv_test_starter"),
                    std::vector<std::string>{path_to_utf8(testing::helper_program("kiv_test_responder")).value(),
                                             path_to_utf8(pids).value()});
    const auto [program, child] = testing::spawned_pids(pids);
    ASSERT_NE(program, 0u);
    ASSERT_NE(child, 0u);

    starter.reset();  // ended outright
    EXPECT_TRUE(testing::process_ends(program, 30s)) << "the program outlived the process that started it";
    EXPECT_TRUE(testing::process_ends(child, 30s)) << "what the program started outlived it";
}

// The one bounded wait every caller uses (a message's program, git, the tests' runs of owl): how it
// ended tells a child that exited from one ended at its deadline or at its caller's request.
TEST(SubprocessWait, EndsTheChildAtItsDeadlineOrOnRequestAndSaysWhich) {
    std::atomic<bool> stop{false};
    struct Row {
        const char* what;
        std::string seconds;  // the sleeper's
        WaitLimits limits;
        WaitEnd end;
    };
    const Row rows[] = {
        {"exits within its limits", "0", {.timeout = 600s, .stop_requested = [] { return false; }}, WaitEnd::Exited},
        {"runs past its deadline", "600", {.timeout = 500ms}, WaitEnd::TimedOut},
        {"asked to stop", "600", {.stop_requested = [&] { return stop.load(); }}, WaitEnd::Stopped},
    };
    for (const Row& row : rows) {
        auto child = Subprocess::start(path_to_utf8(testing::sleeper_program()).value(), {row.seconds}, std::nullopt);
        ASSERT_TRUE(child) << child.error();
        stop = false;
        std::jthread asker([&] {
            std::this_thread::sleep_for(500ms);
            stop = true;
        });
        const auto started = std::chrono::steady_clock::now();
        const auto exit = child->wait(row.limits);
        ASSERT_TRUE(exit) << row.what << ": " << exit.error();
        EXPECT_EQ(exit->end, row.end) << row.what;
        if (row.end == WaitEnd::Exited) {
            EXPECT_EQ(exit->exit_code, 0) << row.what;
        }
        // Far below the sleeper's 600 s: the child was ended, not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 120s) << row.what;
    }
}

// A program named with its extension is found as it is named: "tool.exe" is tool.exe on Windows,
// never tool.exe.exe, and the name without the extension finds it too.
TEST(SubprocessLookup, NameWithOrWithoutTheExtensionIsFoundOnPath) {
    testing::ScopedEnv path({{"PATH", path_to_utf8(testing::test_binary_dir()).value()}});
    EXPECT_TRUE(program_found("kiv_test_sleeper"));
#ifdef _WIN32
    EXPECT_TRUE(program_found("kiv_test_sleeper.exe"));
    EXPECT_TRUE(program_found("KIV_TEST_SLEEPER.EXE"));
    auto child = Subprocess::start("kiv_test_sleeper.exe", {"0"}, std::nullopt);
    ASSERT_TRUE(child) << child.error();
    const auto exit = child->wait({.timeout = 120s});
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->exit_code, 0);
#endif
    EXPECT_FALSE(program_found("kiv_test_sleeper.exe.exe"));
}

// Programs refused by the system from several threads at once each say why, in full: the text is
// made without the C library's shared buffer (listeners start programs beside other threads).
TEST(SubprocessStart, RefusalsFromManyThreadsEachSayWhy) {
    testing::TempDir temp;
    const auto not_a_program = temp.path() / "notes.txt";
    testing::ScopedEnv path({{"PATH", path_to_utf8(temp.path()).value()}});
    {
        std::FILE* file = std::fopen(path_to_utf8(not_a_program).value().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("not a program\n", file);
        std::fclose(file);
    }
    std::vector<std::string> errors(8);
    {
        std::vector<std::jthread> starters;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            starters.emplace_back([&, i] {
                auto started = Subprocess::start(path_to_utf8(not_a_program).value(), {}, std::nullopt);
                errors[i] = started ? std::string("started") : started.error();
            });
        }
    }
    for (const std::string& error : errors) {
        EXPECT_NE(error, "started");
        EXPECT_EQ(error, errors.front()) << "every refusal reads the same";
        EXPECT_GT(error.size(), path_to_utf8(not_a_program).value().size() + 2) << error;
    }
}

std::string responder_path() {
    return path_to_utf8(testing::helper_program("kiv_test_responder")).value();
}

// The child reads exactly the bytes it is given, of any size: none (the null device), an empty
// input, a few bytes of every kind, and far more than a pipe holds, which it reads from a file
// written whole before it started.
TEST(SubprocessInput, ChildReadsExactlyTheBytesItWasGiven) {
    std::string large(2 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    const struct {
        const char* what;
        std::optional<std::string> input;
    } rows[] = {
        {"no input", std::nullopt},
        {"an empty input", std::string()},
        {"a few bytes", "line one\r\n\0\xff\xc3\xa9 end"s},
        {"more than a pipe holds", large},
    };
    for (const auto& row : rows) {
        auto child = Subprocess::start(responder_path(), {"echo"}, row.input);
        ASSERT_TRUE(child) << row.what << ": " << child.error();
        const auto exit = child->wait({.timeout = 600s});
        ASSERT_TRUE(exit) << row.what << ": " << exit.error();
        EXPECT_EQ(exit->exit_code, 0) << row.what << ": " << exit->err;
        const std::string& expected = row.input.value_or("");
        EXPECT_EQ(exit->out.size(), expected.size()) << row.what;
        EXPECT_TRUE(exit->out == expected) << row.what << ": the bytes differ";
    }
}

// The input is written whole before the child starts; where it cannot be, start() fails and names
// the folder. A child without input needs no file, and starts.
TEST(SubprocessInput, InputThatCannotBeWrittenFailsTheStartAndSaysWhere) {
    testing::TempDir temp;
    const std::string missing = path_to_utf8(temp.path() / "missing").value();
    testing::ScopedEnv temp_folder({{"TMPDIR", missing}, {"TMP", missing}, {"TEMP", missing}});
    const auto refused = Subprocess::start(responder_path(), {"echo"}, std::string("the body"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(missing), std::string::npos) << refused.error();

    auto without = Subprocess::start(responder_path(), {"echo"}, std::nullopt);
    ASSERT_TRUE(without) << without.error();
    const auto exit = without->wait({.timeout = 600s});
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->exit_code, 0);
}

// What the child starts ends with its turn even when it tries to get away (POSIX: a session of its
// own; Windows: detached, in a process group of its own, asking to leave the job), however the turn
// ends: the child exits, runs past its deadline, is told to stop, or is never waited for. The bounds
// of the waits start once the child has started its own, so no start-up counts against them.
TEST(SubprocessTree, WhatTheChildStartedEndsWithItsTurnWhereverItWent) {
    testing::TempDir temp;
    const struct {
        const char* what;
        const char* seconds;  // the child's own run
        std::optional<WaitLimits> limits;  // none: destroyed without a wait
        WaitEnd end;
    } rows[] = {
        {"exits", "0", WaitLimits{}, WaitEnd::Exited},
        {"runs past its deadline", "600", WaitLimits{.timeout = 500ms}, WaitEnd::TimedOut},
        {"asked to stop", "600", WaitLimits{.stop_requested = [] { return true; }}, WaitEnd::Stopped},
        {"never waited for", "600", std::nullopt, WaitEnd::Exited},
    };
    int row_number = 0;
    for (const auto& row : rows) {
        const auto pids = temp.path() / ("pids-" + std::to_string(++row_number));
        auto started =
            Subprocess::start(responder_path(), {"escape", path_to_utf8(pids).value(), row.seconds}, std::nullopt);
        ASSERT_TRUE(started) << row.what << ": " << started.error();
        std::optional<Subprocess> child(std::move(*started));
        const auto [program, grandchild] = testing::spawned_pids(pids);
        ASSERT_NE(grandchild, 0u) << row.what;
        EXPECT_EQ(program, child->pid()) << row.what;
        if (row.limits) {
            const auto exit = child->wait(*row.limits);
            ASSERT_TRUE(exit) << row.what << ": " << exit.error();
            EXPECT_EQ(exit->end, row.end) << row.what;
            if (row.end == WaitEnd::Exited) {
                EXPECT_EQ(exit->exit_code, 0) << row.what;
            }
        } else {
            child.reset();
        }
        EXPECT_TRUE(testing::process_ends(program, 30s)) << row.what << ": the child outlived its turn";
        EXPECT_TRUE(testing::process_ends(grandchild, 30s)) << row.what << ": what the child started outlived its turn";
    }
}

// A child outlives the thread that started it: only the end of this whole process ends it (on
// Linux the shepherd hears of the starting thread's end as of a parent's, and tells them apart).
TEST(SubprocessTree, ChildRunsOnAfterTheThreadThatStartedItEnds) {
    std::optional<Subprocess> child;
    std::thread([&] {
        auto started = Subprocess::start(path_to_utf8(testing::sleeper_program()).value(), {"2"}, std::nullopt);
        ASSERT_TRUE(started) << started.error();
        child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child);
    const auto exit = child->wait({.timeout = 600s});
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->end, WaitEnd::Exited);
    EXPECT_EQ(exit->exit_code, 0) << "the child was ended with the thread that started it";
}

}  // namespace
}  // namespace kiv
