#pragma once

// Runs the owl command line program as a separate process and collects what it did.

#include <gtest/gtest.h>

#include <optional>
#include <string>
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

// `input` is the program's standard input; a run that cannot start or be waited for is a test
// failure and comes back with status -1 and the reason in `err`.
inline OwlRun run_owl(const std::vector<std::string>& args, const std::optional<std::string>& input = std::string()) {
    auto process = Subprocess::start(path_to_utf8(owl_program()).value(), args, input);
    if (!process) {
        ADD_FAILURE() << process.error();
        return {-1, "", process.error()};
    }
    const auto exit = process->wait();
    if (!exit) {
        ADD_FAILURE() << exit.error();
        return {-1, "", exit.error()};
    }
    return {exit->exit_code, exit->out, exit->err};
}

}  // namespace kiv::testing
