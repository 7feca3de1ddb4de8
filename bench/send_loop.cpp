// A persistent sender for the bridge's bench: an agent's process that sends message after message as
// `owl send` does (send_message in the home KIV_HOME names), without a process started for each. It
// reads one line a message from standard input, "TARGET TEXT", and writes the outcome's status for
// each ("sent", "queued", ..., or "error: ..."), one line, flushed.
//
// Usage: send_loop FROM

#include <iostream>
#include <string>

#include "kiv/home.h"
#include "kiv/outcomes.h"
#include "kiv/send.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: send_loop FROM\n";
        return 2;
    }
    const std::string from = argv[1];
    const kiv::Home home = kiv::home_from_environment();
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const auto sent = kiv::send_message(home, line.substr(0, space), from, line.substr(space + 1));
        std::cout << (sent ? std::string(kiv::status_text(sent->outcome.status)) : "error: " + sent.error().message) << std::endl;
    }
    return 0;
}
