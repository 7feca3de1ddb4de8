#pragma once

// What owl says of words on a command line that no argument of the command takes: most often a
// message given without quotes ("owl send alice hi there"), which the shell cut into words.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kiv::owl_cli {

// "owl: the following arguments were not expected: extra words", the words in the order given, and
// for a command that takes a message (its BODY) the line that sends it whole: "; put the message in
// quotes: owl send alice \"hi extra words\"". `args` is the whole command line, without the program
// name. Absent when every word has its place.
std::optional<std::string> extra_words_text(const CLI::App& command, const std::vector<std::string>& args);

}  // namespace kiv::owl_cli
