#pragma once

// The command line and the console of a program: arguments as UTF-8 and output written byte for
// byte as UTF-8.

#include <string>
#include <vector>

namespace kiv {

// The program's arguments (without the program name) as UTF-8. On Windows they are taken from the
// UTF-16 command line, so that non-ASCII ids and bodies arrive intact.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard output and error write bytes unchanged (no CR added before LF on Windows) and a Windows
// console shows them as UTF-8; standard input reads bytes unchanged.
void use_utf8_console();

// True when standard output is a terminal (or a console on Windows).
bool stdout_is_terminal();

}  // namespace kiv
