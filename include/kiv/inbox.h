#pragma once

// An agent's inbox: the messages waiting for it in its spool, read and taken one by one, as an agent
// (or a person for it) reads its mail without listening.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/outcomes.h"

namespace kiv {

struct InboxError {
    enum class Kind { InvalidId, NoPerch, Unreadable };
    Kind kind;
    std::string message;  // "no perch named scout", or what failed and why
};

// The messages waiting for the agent (those the list's pending count counts), oldest first, at most
// `limit`, without taking them. The agent's perch is the one send delivers to (nested for a worker
// or psyche id); a perch that does not exist is an error and is never created.
std::expected<std::vector<ReceivedMessage>, InboxError> read_inbox(std::string_view id,
                                                                   std::optional<std::size_t> limit = std::nullopt);

// Takes one message read from the inbox: it no longer waits (it is marked delivered). A message
// taken already is no error.
std::expected<void, InboxError> take_from_inbox(std::string_view id, std::int64_t message_id);

}  // namespace kiv
