#include "platform/console.h"

#include <unistd.h>

namespace kiv {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void use_utf8_console() {
    // POSIX streams pass bytes through unchanged already, and a terminal's settings are left alone.
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdin_is_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

std::string_view end_of_input_keys() {
    return "Ctrl-D";
}

}  // namespace kiv
