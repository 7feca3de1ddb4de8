#pragma once

// Handing messages to a program: for each message the program runs once (no shell, no console
// window), with the body on its standard input and the message's sender and path in its environment
// (OWL_ID, OWL_FROM, OWL_VIA). The text is data only: it never becomes part of a command line. When
// the message names a sender to reply to, what the program prints goes back to it as a message.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

inline constexpr std::chrono::seconds DEFAULT_EXEC_TIMEOUT{60};

struct ExecOptions {
    std::string program;  // a name found on the search path, or a path
    std::vector<std::string> args;
    std::chrono::milliseconds timeout = DEFAULT_EXEC_TIMEOUT;
};

// The most of each of a program's output streams that is kept: its standard output is the answer, a
// message, and a message is at most a frame. The rest is read and dropped, so that a program that
// writes without end costs no memory.
inline constexpr std::size_t MAX_PROGRAM_OUTPUT = std::size_t{16} << 20;

struct ExecReport {
    bool handed_over = false;    // the program exited with status 0
    // Why not: it did not start, its exit status or the time limit (ProgramFailed), the caller's stop
    // request (Stopped), a wait that failed (System).
    std::optional<Error> problem;
    std::string diagnostics;     // what the program wrote to standard error (at most MAX_PROGRAM_OUTPUT)
    bool output_cut = false;     // it wrote more than MAX_PROGRAM_OUTPUT to standard output or error
    std::optional<SendOutcome> reply;        // the reply sent back, when there was one
    std::optional<Error> reply_error;        // why a reply could not be sent
};

// Runs the program for one message to the agent `own_id`, ending it (and everything it started)
// after the time limit or as soon as `should_stop` says so.
ExecReport run_exec(const Home& home, const std::string& own_id, const ExecOptions& options, const ReceivedMessage& message, const std::function<bool()>& should_stop);
ExecReport run_exec(const std::string& own_id, const ExecOptions& options, const ReceivedMessage& message,
                    const std::function<bool()>& should_stop);

}  // namespace kiv
