#include "completion.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <span>
#include <string_view>

#include "help_format.h"
#include "kiv/list.h"
#include "owl_cli.h"

namespace kiv::owl_cli {
namespace {

struct Candidate {
    std::string word;
    std::string description;
};

// Every perch id, online agents first, described by state. An id that a shell could not show on one
// line is left out.
std::vector<Candidate> perch_ids() {
    std::vector<Candidate> ids;
    try {
        const ListOutcome listing = list_result(home_from_environment(), false, false, false);
        for (const auto* list : {&listing.online, &listing.offline}) {
            for (const ListEntry& entry : *list) {
                if (std::ranges::any_of(entry.id, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) continue;
                ids.push_back({entry.id, entry.state + (entry.online ? ", online" : ", offline")});
            }
        }
    } catch (const std::exception&) {
        // A home that cannot be read: no ids to offer, and nothing to say in the middle of a line.
    }
    return ids;
}

// The values of an argument or option (`name` as the help shows it): perch ids where an existing
// agent is named, the choices of a closed set, nothing where any text goes.
std::vector<Candidate> values_of(std::string_view command, std::string_view name) {
    const bool names_agent = name == "--from" || ((command == "send" || command == "ring") && name == "TARGET") ||
                             ((command == "stop" || command == "inbox") && name == "ID");
    if (names_agent) return perch_ids();
    if (name == "--color") {
        return {{"auto", "on a terminal, unless NO_COLOR or TERM=dumb"}, {"always", ""}, {"never", ""}};
    }
    if (name == "--state") return {{"listener", ""}, {"live", ""}, {"capsule", ""}};
    return {};
}

std::vector<Candidate> commands_of(const CLI::App& app) {
    std::vector<Candidate> commands;
    for (const CLI::App* command : visible_commands(app)) commands.push_back({command->get_name(), command->get_description()});
    return commands;
}

std::vector<Candidate> options_of(const CLI::App& command) {
    std::vector<Candidate> options;
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_lnames().empty()) continue;  // an argument
        options.push_back({"--" + option->get_lnames().front(), option->get_description()});
    }
    return options;
}

// The candidates for `current` after `command` and the words `before` it.
std::vector<Candidate> command_candidates(const CLI::App& command, std::span<const std::string> before,
                                          const std::string& current) {
    // What follows --exec is the program and its own arguments.
    if (std::ranges::find(before, "--exec") != before.end()) return {};
    std::size_t arguments_given = 0;
    const CLI::Option* awaiting_value = nullptr;
    bool options_ended = false;
    for (const std::string& word : before) {
        if (awaiting_value != nullptr) {
            awaiting_value = nullptr;
        } else if (options_ended || word == "-" || !word.starts_with('-')) {
            ++arguments_given;
        } else if (word == "--") {
            options_ended = true;
        } else if (const CLI::Option* option = command.get_option_no_throw(word);
                   option != nullptr && option->get_expected_min() > 0) {
            awaiting_value = option;  // "--from boss"; "--from=boss" is whole
        }
    }
    if (awaiting_value != nullptr) return values_of(command.get_name(), "--" + awaiting_value->get_lnames().front());
    if (current.starts_with('-') && !options_ended) return options_of(command);
    const auto arguments = command.get_options([](const CLI::Option* option) { return option->get_positional(); });
    if (arguments_given < arguments.size()) return values_of(command.get_name(), arguments[arguments_given]->get_name());
    return current.empty() ? options_of(command) : std::vector<Candidate>{};
}

}  // namespace

int complete_words(const CLI::App& app, std::vector<std::string> words, std::ostream& out) {
    if (words.empty()) words.emplace_back();
    const std::string current = words.back();
    std::vector<Candidate> candidates;
    if (words.size() == 1) {
        candidates = current.starts_with('-') ? options_of(app) : commands_of(app);
    } else if (const CLI::App* command = find_command(app, words.front())) {
        if (command->get_name() == "help") {
            if (words.size() == 2) candidates = commands_of(app);
        } else {
            candidates = command_candidates(*command, std::span(words).subspan(1, words.size() - 2), current);
        }
    }
    // After `listen ... --exec` come a program and its own arguments: the shell completes those.
    if (words.size() > 1 && find_command(app, words.front()) != nullptr && find_command(app, words.front())->get_name() == "listen") {
        const auto exec = std::ranges::find(words.begin() + 1, words.end() - 1, "--exec");
        if (exec != words.end() - 1) {
            out << (exec + 1 == words.end() - 1 ? SHELL_COMPLETES_COMMANDS : SHELL_COMPLETES_FILES) << '\n';
            return EXIT_DONE;
        }
    }
    for (const Candidate& candidate : candidates) {
        if (!candidate.word.starts_with(current)) continue;
        out << candidate.word;
        if (!candidate.description.empty()) out << '\t' << candidate.description;
        out << '\n';
    }
    return EXIT_DONE;
}

}  // namespace kiv::owl_cli
