#pragma once

// The command line and the console of a program: arguments as UTF-8 and output written byte for
// byte as UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The program's arguments (without the program name) as UTF-8. On Windows they are taken from the
// UTF-16 command line, so that non-ASCII ids and bodies arrive intact.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard output and error write bytes unchanged (no CR added before LF on Windows) and a Windows
// console shows them as UTF-8, reads typed text as UTF-8 and interprets colour sequences; standard
// input reads bytes unchanged. A Windows console gets its own code pages and mode back when the
// program exits or is ended by Ctrl+C, Ctrl+Break or the console closing: the console outlives the
// program and is shared with the shell that started it.
void use_utf8_console();

// True when standard output is a terminal (or a console on Windows).
bool stdout_is_terminal();

// True when standard error is a terminal (or a console on Windows): a person watches it.
bool stderr_is_terminal();
// True when standard input is a terminal (or a console on Windows): someone is typing it.
bool stdin_is_terminal();

// The keys that end typed input on this platform's terminal: "Ctrl-D", or "Ctrl-Z then Enter".
std::string_view end_of_input_keys();

}  // namespace kiv
