#pragma once

// The checks every sender makes of a message before it goes anywhere (send and ring alike).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/remote_target.h"
#include "kiv/errors.h"
#include "kiv/home.h"

namespace kiv {

// Why a message cannot be sent as given: a body or sender id that is not valid UTF-8, or a sender id
// holding a carriage return, line feed or other control character. Absent when it can.
std::optional<std::string> refused_message_input(std::string_view from, std::string_view body);

enum class MessageCheck {
    Deliverable,
    NoPerch,       // the target is not live and has no perch (or its id is no single path component)
    EmptyMessage,  // nothing is left of the body once white space is trimmed
};

struct CheckedMessage {
    MessageCheck check = MessageCheck::NoPerch;
    std::string id;               // the target as the owlery spells it (store/perch_path.h)
    std::filesystem::path perch;  // the target's flat perch
    bool live = false;            // its agent was online when looked at
    std::string_view text;        // the body without leading and trailing white space
    // An agent on another machine ("scout@gpu-box" where no perch of that name is here), reached
    // through the home's bridge; `perch` and `live` then say nothing.
    std::optional<RemoteTarget> remote = std::nullopt;
};

// The refusal of input that cannot be sent (the error), then whether there is an agent to send to
// (here, or on another machine) and something to send. Nothing is created or written.
Result<CheckedMessage> check_message(const Home& home, std::string_view target, std::string_view from,
                                     std::string_view body);

}  // namespace kiv
