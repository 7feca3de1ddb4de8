#pragma once

// The owl command: send, list, stop and doctor for people and scripts.

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv::owl_cli {

// Exit statuses: the command did its work; it ran but its outcome says otherwise; usage error or
// error result.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_NOT_DONE = 1;
inline constexpr int EXIT_ERROR = 2;

// Runs the command line `args` (UTF-8, without the program name).
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
