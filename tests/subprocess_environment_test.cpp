#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/subprocess.h"

namespace kiv {
namespace {

// Bytes that would end a variable early or start one of their own in an environment block are
// refused before any child starts.
TEST(SubprocessEnvironment, VariablesThatCannotBeSetAsGivenAreRefused) {
    struct Row {
        const char* what;
        Subprocess::Environment environment;
        std::optional<std::string> refusal;
    };
    const Row rows[] = {
        {"plain", {{"OWL_FROM", "boss"}, {"EMPTY", ""}}, std::nullopt},
        {"empty name", {{"", "x"}}, "environment variable name \"\" cannot be set"},
        {"equals sign in the name", {{"A=B", "x"}}, "environment variable name \"A=B\" cannot be set"},
        {"NUL in the name", {{std::string("A\0B", 3), "x"}}, "environment variable name \"A\" cannot be set"},
        {"NUL in the value", {{"OWL_FROM", std::string("boss\0OWL_ID=x", 13)}},
         "environment variable OWL_FROM would hold a NUL"},
    };
    for (const Row& row : rows) EXPECT_EQ(refused_environment(row.environment), row.refusal) << row.what;

    const auto started = Subprocess::start("no-such-program-kiv", {}, std::nullopt, {{"A=B", "x"}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no-such-program-kiv: environment variable name \"A=B\" cannot be set");
}

}  // namespace
}  // namespace kiv
