// docs/json.md against the program: every example in it is run, in a home set up as its text says,
// and the real output must have the documented shape (the same keys in the same order, each value
// of the same JSON type), so that the document and the program cannot drift apart.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owl_run.h"
#include "support/perch_fixture.h"
#include "support/scoped_env.h"
#include "support/source_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

struct Example {
    std::string variables;          // "OWL=scout " before the command, if any
    std::vector<std::string> args;  // after "owl"
    std::string output;             // the documented line
};

// The words of a command line, double quotes grouping.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, started = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            started = true;
        } else if (c == ' ' && !quoted) {
            if (started) words.push_back(word);
            word.clear();
            started = false;
        } else {
            word.push_back(c);
            started = true;
        }
    }
    if (started) words.push_back(word);
    return words;
}

// Every "```console" block of the document: "$ [VAR=value ]owl ARGS", then the output line.
std::vector<Example> documented_examples() {
    std::ifstream file(testing::source_dir() / "docs" / "json.md");
    std::vector<Example> examples;
    std::string line;
    while (std::getline(file, line)) {
        if (line != "```console") continue;
        std::string command, output;
        std::getline(file, command);
        std::getline(file, output);
        Example example;
        command = command.substr(2);  // "$ "
        while (command.find('=') < command.find(' ') && !command.starts_with("owl ")) {
            example.variables += command.substr(0, command.find(' ') + 1);
            command.erase(0, command.find(' ') + 1);
        }
        example.args = split_words(command.substr(4));  // "owl "
        example.output = output;
        examples.push_back(example);
    }
    return examples;
}

void expect_same_shape(const Ordered& documented, const Ordered& real, const std::string& where) {
    if (documented.is_object()) {
        ASSERT_TRUE(real.is_object()) << where << ": " << real.dump();
        std::vector<std::string> documented_keys, real_keys;
        for (const auto& [key, value] : documented.items()) documented_keys.push_back(key);
        for (const auto& [key, value] : real.items()) real_keys.push_back(key);
        ASSERT_EQ(real_keys, documented_keys) << where;
        for (const auto& [key, value] : documented.items()) expect_same_shape(value, real[key], where + "." + key);
    } else if (documented.is_array()) {
        ASSERT_TRUE(real.is_array()) << where << ": " << real.dump();
        if (!documented.empty() && !real.empty()) expect_same_shape(documented[0], real[0], where + "[0]");
    } else if (documented.is_number()) {
        EXPECT_TRUE(real.is_number()) << where << ": " << real.dump();
    } else {
        EXPECT_EQ(real.type(), documented.type()) << where << ": " << real.dump();
    }
}

class JsonDocument : public testing::HomeTest {};

TEST_F(JsonDocument, EveryExampleHasTheShapeOfTheRealOutput) {
    std::vector<Example> examples = documented_examples();
    ASSERT_GE(examples.size(), 8u) << "docs/json.md has lost its examples";
    // Inbox takes the message send queued before listen would hand it over; stop clears the perches
    // the others use.
    const auto rank = [](const Example& example) {
        return example.args.front() == "listen" ? 1 : example.args.front() == "stop" ? 2 : 0;
    };
    std::ranges::stable_sort(examples, {}, rank);
    // The home the examples describe: scout exists and does not run; reviewer listens and answers;
    // boss listens with --json.
    testing::make_perch(owlery() / "scout", testing::info_text(testing::ended_pid()));
    const std::string responder = path_to_utf8(testing::helper_program("kiv_test_responder")).value();
    auto reviewer = std::make_unique<testing::BackgroundProcess>(
        testing::owl_program(), std::vector<std::string>{"listen", "reviewer", "--exec", responder, "upper"});
    ASSERT_TRUE(reviewer->wait_for_err("listening as reviewer on ")) << reviewer->err();

    for (const Example& example : examples) {
        const std::string where = example.variables + "owl " + example.args.front();
        std::string output;
        if (example.args.front() == "listen") {
            auto listener = std::make_unique<testing::BackgroundProcess>(testing::owl_program(), example.args);
            ASSERT_TRUE(listener->wait_for_err("listening as " + example.args[1] + " on ")) << listener->err();
            EXPECT_EQ(testing::run_owl({"send", example.args[1], "build finished", "--from", "boss"}).status, 0);
            ASSERT_TRUE(listener->wait_for_out_lines(1)) << listener->err();
            output = listener->out();
            std::ofstream(owlery() / example.args[1] / "poison").close();
            EXPECT_EQ(listener->wait_for_exit(), 0);
        } else {
            std::unique_ptr<testing::ScopedEnv> variables;
            if (example.variables.starts_with("OWL=")) {
                variables = std::make_unique<testing::ScopedEnv>(std::initializer_list<testing::ScopedEnv::Setting>{
                    {"OWL", example.variables.substr(4, example.variables.find(' ') - 4)}});
            }
            const testing::OwlRun run = testing::run_owl(example.args);
            EXPECT_NE(run.status, 2) << where << ": " << run.err;
            output = run.out;
        }
        ASSERT_TRUE(output.ends_with('\n')) << where << ": " << output;
        const Ordered documented = Ordered::parse(example.output, nullptr, false);
        const Ordered real = Ordered::parse(output.substr(0, output.find('\n')), nullptr, false);
        ASSERT_FALSE(documented.is_discarded()) << "docs/json.md, " << where << ": " << example.output;
        ASSERT_FALSE(real.is_discarded()) << where << ": " << output;
        expect_same_shape(documented, real, where);
    }
    std::ofstream(owlery() / "reviewer" / "poison").close();
    EXPECT_EQ(reviewer->wait_for_exit(), 0);
}

}  // namespace
}  // namespace kiv
