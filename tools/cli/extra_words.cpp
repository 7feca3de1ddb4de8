#include "extra_words.h"

#include <algorithm>
#include <cstddef>

#include "human_output.h"

namespace kiv::owl_cli {
namespace {

// A positional argument that takes this many words or more takes every word left.
constexpr int kTakesTheRest = 1000;

// The text as one word in double quotes, as a POSIX shell and Windows' command line both read it.
std::string in_quotes(const std::string& text) {
    std::string word = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') word += '\\';
        word += c;
    }
    return word + "\"";
}

}  // namespace

std::optional<std::string> extra_words_text(const CLI::App& command, const std::vector<std::string>& args) {
    const auto start = std::ranges::find(args, command.get_name());
    if (start == args.end()) return std::nullopt;
    const std::vector<std::string> words(start + 1, args.end());

    // Where each word given to no option stands, in order.
    std::vector<std::size_t> positional;
    bool only_positional = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (only_positional || word == "-" || !word.starts_with('-')) {
            positional.push_back(i);
        } else if (word == "--") {
            only_positional = true;
        } else if (const CLI::Option* option = command.get_option_no_throw(word.substr(0, word.find('=')));
                   option != nullptr && option->get_expected_max() != 0 && word.find('=') == std::string::npos) {
            ++i;  // the option's value (a flag, which CLI11 expects none for, has none)
        }
    }
    std::size_t places = 0;
    std::optional<std::size_t> body_place;
    for (const CLI::Option* argument : command.get_options([](const CLI::Option* option) { return option->get_positional(); })) {
        if (argument->get_items_expected_max() >= kTakesTheRest) return std::nullopt;
        if (argument->get_name() == "BODY") body_place = places;
        places += static_cast<std::size_t>(std::max(argument->get_items_expected_max(), 1));
    }
    if (positional.size() <= places) return std::nullopt;

    std::string extra;
    for (std::size_t k = places; k < positional.size(); ++k) extra += (extra.empty() ? "" : " ") + words[positional[k]];
    std::string text = "owl: the following arguments were not expected: " + shown_safely(extra);
    if (!body_place) return text + " (see owl help " + command.get_name() + ")\n";

    // The command line again, the message's words made one: with --all (send), the first word given
    // is the message.
    const bool all = std::ranges::find(words, "--all") != words.end();
    const std::size_t first = all ? 0 : *body_place;
    std::string message;
    for (std::size_t k = first; k < positional.size(); ++k) message += (message.empty() ? "" : " ") + words[positional[k]];
    std::string line = "owl " + command.get_name();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool in_message = std::ranges::find(positional.begin() + static_cast<std::ptrdiff_t>(first), positional.end(), i) !=
                                positional.end();
        if (!in_message) {
            line += " " + words[i];
        } else if (i == positional[first]) {
            line += " " + in_quotes(message);
        }
    }
    return text + "; put the message in quotes: " + shown_safely(line) + "\n";
}

}  // namespace kiv::owl_cli
