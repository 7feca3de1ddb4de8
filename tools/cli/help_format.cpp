#include "help_format.h"

#include <algorithm>
#include <cstddef>

namespace kiv::owl_cli {
namespace {

// Lines no wider than a classic terminal, which help2man and man also expect.
constexpr std::size_t kLineWidth = 80;
constexpr std::size_t kIndent = 2;
// A term wider than this puts its text on the next line rather than pushing every text to the right.
constexpr std::size_t kWidestTerm = 24;
constexpr std::size_t kGap = 2;

// `text` as lines of at most `width` bytes, broken at spaces (a longer word stands alone).
std::vector<std::string> wrapped(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    while (!text.empty()) {
        const std::size_t end = text.find(' ');
        const std::string_view word = text.substr(0, end);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

// The rows under `heading` in two aligned columns, the texts wrapped to the line width.
std::string section(std::string_view heading, const std::vector<HelpRow>& rows) {
    if (rows.empty()) return "";
    std::size_t term_width = 0;
    for (const HelpRow& row : rows) {
        if (row.term.size() <= kWidestTerm) term_width = std::max(term_width, row.term.size());
    }
    if (term_width == 0) term_width = kWidestTerm;  // every term is wide: the texts still line up
    const std::size_t text_column = kIndent + term_width + kGap;
    std::string text = "\n" + std::string(heading) + ":\n";
    for (const HelpRow& row : rows) {
        std::string line = std::string(kIndent, ' ') + row.term;
        const std::vector<std::string> lines = wrapped(row.text, kLineWidth - text_column);
        for (const std::string& part : lines) {
            if (line.size() + kGap > text_column) {  // a wide term: its text starts on the next line
                text += line + "\n";
                line.clear();
            }
            line.resize(text_column, ' ');
            text += line + part + "\n";
            line.clear();
        }
    }
    return text;
}

std::string option_term(const CLI::Option* option) {
    std::string term;
    for (const std::string& name : option->get_snames()) term += (term.empty() ? "-" : ", -") + name;
    for (const std::string& name : option->get_lnames()) term += (term.empty() ? "--" : ", --") + name;
    if (!option->get_option_text().empty()) term += " " + option->get_option_text();
    return term;
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of neighbours.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<const CLI::App*> visible_commands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* command) { return !command->get_group().empty(); });
}

const CLI::App* find_command(const CLI::App& app, std::string_view name) {
    const auto commands = visible_commands(app);
    const auto found = std::ranges::find_if(commands, [&](const CLI::App* command) { return command->get_name() == name; });
    return found == commands.end() ? nullptr : *found;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const {
    const auto arguments = app->get_options([](const CLI::Option* option) { return option->get_positional(); });
    auto options = app->get_options([](const CLI::Option* option) { return option->nonpositional(); });
    // The options of the command first, then the ones every command has.
    std::ranges::stable_partition(options, [app](const CLI::Option* option) {
        return option != app->get_help_ptr() && option != app->get_version_ptr();
    });
    const auto commands = visible_commands(*app);

    std::string usage = name;
    if (!commands.empty()) {
        usage += " COMMAND [ARGS...]";
    } else {
        if (!options.empty()) usage += " [OPTIONS]";
        for (const CLI::Option* argument : arguments) {
            const std::string& argument_name = argument->get_name();
            usage += " " + (argument->get_required() ? argument_name : "[" + argument_name + "]");
        }
    }

    std::vector<HelpRow> argument_rows;
    for (const CLI::Option* argument : arguments) argument_rows.push_back({argument->get_name(), argument->get_description()});
    std::vector<HelpRow> command_rows;
    for (const CLI::App* command : commands) command_rows.push_back({command->get_name(), command->get_description()});
    std::vector<HelpRow> option_rows;
    for (const CLI::Option* option : options) option_rows.push_back({option_term(option), option->get_description()});

    std::string text = "Usage: " + usage + "\n" + app->get_description() + "\n";
    text += section("Arguments", argument_rows);
    text += section("Commands", command_rows);
    text += section("Options", option_rows);
    const std::string footer = app->get_footer();
    if (!footer.empty()) text += "\n" + footer + (footer.ends_with('\n') ? "" : "\n");
    return text;
}

std::string help_notes(const std::vector<std::string>& examples, const std::vector<HelpRow>& exit_statuses,
                       const std::vector<HelpRow>& environment) {
    std::string text;
    if (!examples.empty()) {
        text += "Examples:\n";
        for (const std::string& example : examples) text += std::string(kIndent, ' ') + "$ " + example + "\n";
    }
    text += section("Exit status", exit_statuses);
    text += section("Environment", environment);
    return text.starts_with('\n') ? text.substr(1) : text;
}

std::optional<std::string> closest_command(std::string_view word, const std::vector<std::string>& names) {
    std::vector<std::string> begun;
    std::ranges::copy_if(names, std::back_inserter(begun), [&](const std::string& name) { return name.starts_with(word); });
    if (begun.size() == 1 && !word.empty()) return begun.front();
    // One edit in a word of up to four letters, two in a longer one: "sned" is send, "fly" is nothing.
    const std::size_t allowed = word.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    std::size_t best_distance = allowed + 1;
    for (const std::string& name : names) {
        const std::size_t distance = edit_distance(word, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace kiv::owl_cli
