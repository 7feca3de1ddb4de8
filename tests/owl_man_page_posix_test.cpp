// owl(1), written by the build from the program's help, as `man -l` shows it.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/subprocess.h"
#include "support/child_process.h"
#include "support/owl_run.h"

namespace kiv {
namespace {

// The commands of `owl --help`: the first words of its "Commands:" list.
std::vector<std::string> listed_commands() {
    const std::string help = testing::run_owl({"--help"}).out;
    std::vector<std::string> commands;
    std::istringstream lines(help.substr(help.find("\nCommands:\n") + 11));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        if (line.starts_with("  ") && line[2] != ' ') commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return commands;
}

// The text of the page's section `name` (a heading at the start of a line) up to the next one.
std::string section(const std::string& page, const std::string& name) {
    const std::size_t start = page.find("\n" + name + "\n");
    if (start == std::string::npos) return "";
    std::size_t end = start + name.size() + 2;
    // The section goes on over indented and blank lines, up to the next heading.
    while ((end = page.find('\n', end)) != std::string::npos && end + 1 < page.size() &&
           (page[end + 1] == ' ' || page[end + 1] == '\n')) {
        ++end;
    }
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(OwlManPage, ShowsEveryCommandTheExitStatusesAndTheEnvironment) {
    const auto page_file = testing::owl_program().parent_path() / "owl.1";
    ASSERT_TRUE(std::filesystem::exists(page_file)) << "the build writes it with help2man";
    // Wide enough that man breaks no line, so that every name stays whole.
    auto man = Subprocess::start("man", {"-l", path_to_utf8(page_file).value()}, std::string(),
                                 {{"MANPAGER", "cat"}, {"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}});
    if (!man) GTEST_SKIP() << "man is not installed: " << man.error();
    const auto shown = man->wait();
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(shown->exit_code, 0) << shown->err;
    const std::string& page = shown->out;

    const std::vector<std::string> commands = listed_commands();
    ASSERT_GE(commands.size(), 9u);
    const std::string commands_section = section(page, "COMMANDS");
    for (const std::string& command : commands) {
        EXPECT_NE(commands_section.find("\n   owl " + command + " "), std::string::npos) << command << "\n" << page;
    }
    const std::string exit_status = section(page, "EXIT STATUS");
    for (const char* status : {"\n       0 ", "\n       1 ", "\n       2 "}) {
        EXPECT_NE(exit_status.find(status), std::string::npos) << page;
    }
    const std::string environment = section(page, "ENVIRONMENT");
    for (const char* variable : {"KIV_HOME", "OWL", "LIVE", "NO_COLOR", "TERM", "PATH"}) {
        EXPECT_NE(environment.find("\n       " + std::string(variable)), std::string::npos) << variable << "\n" << page;
    }
}

}  // namespace
}  // namespace kiv
