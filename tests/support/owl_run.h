#pragma once

// Runs the owl command line program as a separate process and collects what it did.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "platform/subprocess.h"
#include "support/child_process.h"

namespace kiv::testing {

struct OwlRun {
    int status;
    std::string out;
    std::string err;
};

// How long a run may take before it is ended as hung: far beyond the waits of any command (the
// longest is SQLite's busy timeout) and the start of a process under wine on a busy machine.
inline constexpr std::chrono::seconds kOwlRunLimit{120};

// Wine's process creation now and then fails at once on a loaded machine ("Internal error."): the
// program never ran, so starting it again tests the same thing.
inline std::expected<Subprocess, std::string> start_owl(const std::vector<std::string>& args,
                                                        const std::optional<std::string>& input) {
    for (int attempt = 1;; ++attempt) {
        auto process = Subprocess::start(path_to_utf8(owl_program()).value(), args, input);
        if (process || attempt == 4) return process;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// `input` is the program's standard input; a run that cannot start or be waited for, or that runs
// past kOwlRunLimit, is a test failure (the last comes back with whatever it printed).
inline OwlRun run_owl(const std::vector<std::string>& args, const std::optional<std::string>& input = std::string()) {
    auto process = start_owl(args, input);
    if (!process) {
        ADD_FAILURE() << process.error();
        return {-1, "", process.error()};
    }
    const auto exit = process->wait({.timeout = kOwlRunLimit});
    const bool hung = exit && exit->end == WaitEnd::TimedOut;
    if (hung) ADD_FAILURE() << "owl ran longer than " << kOwlRunLimit.count() << " s and was ended";
    if (!exit) {
        ADD_FAILURE() << exit.error();
        return {-1, "", exit.error()};
    }
    return {exit->exit_code, exit->out, exit->err};
}

}  // namespace kiv::testing
