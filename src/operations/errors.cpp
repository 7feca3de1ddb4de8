/*
 * Gives each error code its fixed snake_case word and streams an Error as its message alone, so
 * the code is lost in printed text unless error_code_name is written too.
 */
#include "kiv/errors.h"

#include <ostream>

namespace kiv {

std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::InvalidInput: return "invalid_input";
        case ErrorCode::NoPerch: return "no_perch";
        case ErrorCode::PerchHeld: return "perch_held";
        case ErrorCode::NotListening: return "not_listening";
        case ErrorCode::Storage: return "storage";
        case ErrorCode::System: return "system";
        case ErrorCode::NoAnswer: return "no_answer";
        case ErrorCode::ProgramFailed: return "program_failed";
        case ErrorCode::AgentEnded: return "agent_ended";
        case ErrorCode::Stopped: return "stopped";
        case ErrorCode::Internal: return "internal";
    }
    // Reached by a value that none of the cases above names.
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.message;
}

}  // namespace kiv
