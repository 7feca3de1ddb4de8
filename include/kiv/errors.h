#pragma once

// How operations fail. An operation that can fail returns Result<T>: its outcome, or an Error whose
// code a caller branches on and whose message says what failed and why, for a person. Operations
// that cannot fail (list, the doctor: every problem they meet is part of their outcome) return their
// outcome alone. A home that cannot be found or made, and a clock set before 1970, are fatal errors:
// nothing can be done without them, so they are raised, never returned.

#include <expected>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

// A fatal error ends the current case or command at once; its message says what failed. The library
// catches it only where a thread or a server must go on (a group member's send, a ring's delivery,
// an MCP call), and makes it that one's error.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ErrorCode {
    InvalidInput,  // an id, body or request the operation refuses; nothing was done
    NoPerch,       // the agent named has no perch (where that is an error rather than an outcome)
    PerchHeld,     // another process holds the perch: its agent is live
    NotListening,  // the hold has stopped listening, so there is nothing to accept on
    Storage,       // a file or database of the home could not be read or written
    System,        // the system refused what was needed: an address to listen on, a process
    NoAnswer,      // ring: the question was delivered, but no answer came in time
    ProgramFailed, // a message's program did not start, exited with a failure status or ran out of time
    AgentEnded,    // ring: the agent took the question and ended before it answered
    Stopped,       // the caller's stop request ended the operation
    Internal,      // a fault of kiv's own, such as the JSON writer refusing a record
};

struct Error {
    ErrorCode code = ErrorCode::InvalidInput;
    std::string message;

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The error as a Result's unexpected value: `return fail(ErrorCode::Storage, "...")`.
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
    return std::unexpected(Error{code, std::move(message)});
}

// The name of a code ("invalid_input"), for a caller that shows or records codes.
std::string_view error_code_name(ErrorCode code);

// The message, for logs and test failures.
std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace kiv
