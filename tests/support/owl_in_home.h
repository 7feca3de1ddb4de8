#pragma once

// owl run as a child in a home of the test's own (its KIV_HOME): a command run to its end, or an
// agent left listening.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "support/background_process.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"

namespace kiv::testing {

// Whatever `action` starts or runs sees `home` as its KIV_HOME.
template <typename Action>
auto in_home(const std::filesystem::path& home, Action action) {
    const ScopedEnv env{{"KIV_HOME", path_to_utf8(home).value()}};
    return action();
}

inline OwlRun run_owl_in(const std::filesystem::path& home, const std::vector<std::string>& args,
                         const std::optional<std::string>& input = std::string()) {
    return in_home(home, [&] { return run_owl(args, input); });
}

// `owl listen ID --json` in `home`, once it has said it listens.
inline std::unique_ptr<BackgroundProcess> listen_in(const std::filesystem::path& home, const std::string& id) {
    auto process = in_home(home, [&] {
        return std::make_unique<BackgroundProcess>(owl_program(), std::vector<std::string>{"listen", id, "--json"});
    });
    EXPECT_TRUE(process->wait_for_err("listening as " + id + " on ")) << process->err();
    return process;
}

}  // namespace kiv::testing
