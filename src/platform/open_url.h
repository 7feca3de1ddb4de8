#pragma once

// Opens an address in the desktop's program for it (the user's browser for an http:// address): on
// POSIX by starting xdg-open with the address as its one argument, on Windows through the shell's
// association (ShellExecute, the call that `start` makes). Never through a command line that a shell
// reads, so that nothing in the address can become a command.

#include <expected>
#include <string>

namespace kiv {

// Starts the opener and returns without waiting for the browser; the error says why the opener
// could not be started (none installed, the system refused).
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace kiv
