#pragma once

// The owl command: the library's commands for people and scripts.

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv::owl_cli {

// Exit statuses: the command did its work; it ran but its outcome says otherwise; usage error or
// error result; a message to another machine that may arrive (the server did not confirm storing it).
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_NOT_DONE = 1;
inline constexpr int EXIT_ERROR = 2;
inline constexpr int EXIT_UNCONFIRMED = 3;

// The body of send or ring: `argument` itself, or all of `in` when it is "-". Someone typing the
// body at a terminal is first told on `err` how to end it.
std::string message_body(const std::string& argument, std::istream& in, std::ostream& err);

// Runs the command line `args` (UTF-8, without the program name).
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
