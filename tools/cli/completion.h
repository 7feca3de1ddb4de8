#pragma once

// Completion for the shells: their scripts (tools/cli/completions/) run `owl __complete WORD...`
// with the words typed after "owl", the last one being the word to complete (empty at a fresh word),
// and offer what it prints: one candidate a line, as "candidate<TAB>description". Commands and
// options come from the command line's own definition, perch ids from the owlery, so the scripts
// never need to change with the program.

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv::owl_cli {

// The first word of the command line that asks for completion; no command is named so.
inline constexpr const char* COMPLETE_COMMAND = "__complete";

// Printed alone instead of candidates where the shell's own completion applies: the program named
// after `listen --exec` (a command), and its arguments (files).
inline constexpr const char* SHELL_COMPLETES_COMMANDS = "__owl_commands__";
inline constexpr const char* SHELL_COMPLETES_FILES = "__owl_files__";

// Prints the candidates for the last of `words`. Always exits 0: a shell shows nothing rather than
// an error, and a home that cannot be read offers no perch ids.
int complete_words(const CLI::App& app, std::vector<std::string> words, std::ostream& out);

}  // namespace kiv::owl_cli
