// The completion scripts of bash, zsh and fish (tools/cli/completions/), each run by its real shell
// with the real owl on PATH against a home of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/subprocess.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/source_dir.h"

namespace kiv {
namespace {

// How each shell asks its script for the candidates of the words "$@" (the last one being
// completed), printing them one a line. zsh's completion system cannot run without a terminal, so
// the functions of it that the script calls stand in for it here: _describe prints what it was
// given, _command_names and _files print their names in parentheses.
struct Shell {
    std::string name;
    std::string script;  // below tools/cli/completions/
    std::vector<std::string> args;
};

const std::vector<Shell>& shells() {
    static const std::vector<Shell> all{
        {"bash", "owl.bash",
         {"--norc", "--noprofile", "-c",
          R"(source "$1"; shift; COMP_WORDS=(owl "$@"); COMP_CWORD=$#; _owl; printf '%s\n' "${COMPREPLY[@]}")",
          "bash"}},
        {"zsh", "_owl",
         {"-f", "-c",
          R"(_call_program() { shift; "$@"; }; _describe() { print -rl -- "${(@P)4}"; }; )"
          R"zsh(_command_names() { print -r -- "(commands)"; }; _files() { print -r -- "(files)"; }; )zsh"
          R"(script=$1; shift; words=(owl "$@"); CURRENT=$#words; source $script)",
          "zsh"}},
        {"fish", "owl.fish",
         {"--no-config", "-c", R"(source $argv[2]; complete --do-complete="owl $argv[3]")", "fish"}},
    };
    return all;
}

class OwlCompletion : public testing::HomeTest, public ::testing::WithParamInterface<Shell> {
protected:
    void SetUp() override {
        testing::make_perch(owlery() / "scout", testing::info_text(testing::ended_pid()));
        testing::make_perch(owlery() / "sentry", testing::info_text(testing::running_pid()), true);
    }

    // The candidates the shell offers after "owl " and `typed` (a trailing space starts a new word),
    // without their descriptions, sorted. Absent when the shell is not installed.
    std::optional<std::vector<std::string>> offered(const std::string& typed) {
        const Shell& shell = GetParam();
        std::vector<std::string> args = shell.args;
        const auto script = testing::source_dir() / "tools" / "cli" / "completions" / shell.script;
        args.push_back(path_to_utf8(script).value());
        std::vector<std::string> words;
        std::istringstream split(typed);
        for (std::string word; std::getline(split, word, ' ');) words.push_back(word);
        if (typed.ends_with(' ')) words.emplace_back();
        if (shell.name == "fish") {
            args.push_back(typed);  // fish takes the command line whole
        } else {
            args.insert(args.end(), words.begin(), words.end());
        }
        const std::string path = path_to_utf8(testing::owl_program().parent_path()).value() + ":" +
                                 env_var("PATH").value_or("");
        auto process = Subprocess::start(shell.name, args, std::string(), {{"PATH", path}});
        if (!process) return std::nullopt;
        const auto exit = process->wait();
        if (!exit) {
            ADD_FAILURE() << exit.error();
            return std::vector<std::string>{};
        }
        EXPECT_EQ(exit->exit_code, 0) << exit->err;
        std::vector<std::string> candidates;
        std::istringstream lines(exit->out);
        for (std::string line; std::getline(lines, line);) {
            // bash has the candidate alone, zsh "candidate:description", fish "candidate<TAB>description".
            line = line.substr(0, line.find(shell.name == "zsh" ? ':' : '\t'));
            if (!line.empty()) candidates.push_back(line);
        }
        std::ranges::sort(candidates);
        return candidates;
    }
};

TEST_P(OwlCompletion, OffersCommandsOptionsValuesAndPerchIds) {
    if (!offered("")) GTEST_SKIP() << GetParam().name << " is not installed (scripts/install-deps linux installs it)";
    using Words = std::vector<std::string>;
    struct Case {
        std::string typed;
        Words candidates;
    };
    for (const Case& c : std::vector<Case>{
             {"se", {"send", "setup"}},
             {"help st", {"stop"}},
             {"send sc", {"scout"}},
             {"send ", {"scout", "sentry"}},
             {"ring scout --from s", {"scout", "sentry"}},
             {"stop ", {"scout", "sentry"}},
             {"inbox s", {"scout", "sentry"}},
             {"stop --all --j", {"--json"}},
             {"list --on", {"--online-only"}},
             {"doctor --color a", {"always", "auto"}},
             {"listen --state l", {"listener", "live"}},
             {"listen ", {}},                  // a new agent's id: nothing to offer
             {"send scout ", {}},              // the body is free text
             {"sned ", {}},
         }) {
        EXPECT_EQ(offered(c.typed), c.candidates) << "owl " << c.typed;
    }
}

// After `listen --exec` the shell's own completion takes over: a command, then files. An id with a
// space and a "!" comes back as the shell reads it: bash gets it escaped, zsh's _describe and fish
// escape what they insert themselves.
TEST_P(OwlCompletion, ExecCompletesACommandThenFilesAndIdsComeEscapedForTheShell) {
    if (!offered("")) GTEST_SKIP() << GetParam().name << " is not installed (scripts/install-deps linux installs it)";
    testing::make_perch(owlery() / "bad id!", testing::info_text(testing::ended_pid()));
    testing::write_file(home() / "notes.txt", "");
    const std::string dir = path_to_utf8(home()).value();
    const std::string& shell = GetParam().name;
    using Words = std::vector<std::string>;
    EXPECT_EQ(offered("listen scout --exec ech"), shell == "zsh" ? Words{"(commands)"} : Words{"echo"});
    EXPECT_EQ(offered("listen scout --exec cat " + dir + "/not"),
              shell == "zsh" ? Words{"(files)"} : Words{dir + "/notes.txt"});
    EXPECT_EQ(offered("send bad"), shell == "bash" ? Words{"bad\\ id\\!"} : Words{"bad id!"});
}

INSTANTIATE_TEST_SUITE_P(Shells, OwlCompletion, ::testing::ValuesIn(shells()),
                         [](const ::testing::TestParamInfo<Shell>& shell) { return shell.param.name; });

}  // namespace
}  // namespace kiv
