#pragma once

// How owl's help reads: the usage line, the description, the arguments, commands and options in
// aligned columns wrapped to 80 columns, then the command's notes (examples, exit status,
// environment). help2man turns the same text into owl(1), so both keep to one layout.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::owl_cli {

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

// One line of a two-column list: an exit status and its meaning, a variable and what it does.
struct HelpRow {
    std::string term;
    std::string text;
};

// The row of KIV_HOME that most commands show.
inline const HelpRow HOME_VARIABLE_ROW{"KIV_HOME", "The kiv home (see owl --help)."};

// The notes at the end of a command's help: examples (command lines, shown after "$ "), exit
// statuses and environment variables, each under its heading.
std::string help_notes(const std::vector<std::string>& examples, const std::vector<HelpRow>& exit_statuses,
                       const std::vector<HelpRow>& environment);

// The commands an app offers for people: its subcommands in a named group (a hidden one has none).
std::vector<const CLI::App*> visible_commands(const CLI::App& app);

// The visible command named `name`, or null.
const CLI::App* find_command(const CLI::App& app, std::string_view name);

// The command among `names` that `word` most likely misspells: the only one it begins, else the
// first within two edits (a swap of neighbours counts as one), fewer for short words.
std::optional<std::string> closest_command(std::string_view word, const std::vector<std::string>& names);

}  // namespace kiv::owl_cli
