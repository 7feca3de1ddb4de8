#pragma once

// Ids of agents on other machines: "scout@gpu-box" names scout on the machine whose bridge goes by
// gpu-box (`owl bridge`). A local perch of that very name keeps meaning the local perch; the form
// names another machine's agent only where no such perch is here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::size_t LONGEST_BRIDGE_HOST_NAME = 64;

// Whether a bridge may go by `name`: 1 to 64 characters, ASCII letters, digits, '-' and '_' (a NATS
// subject token that needs no quoting anywhere).
bool is_bridge_host_name(std::string_view name);

struct RemoteTarget {
    std::string id;    // the agent's id on its machine
    std::string host;  // the name its machine's bridge goes by
};

// The id split at its last '@': absent unless the host part is a bridge's name and the id part
// could be a perch's name there.
std::optional<RemoteTarget> remote_target(std::string_view target);

// The id a message to another machine goes to NATS with (its sender's, `owl send --message-id`, or a
// new random one): NATS stores a message of an id once within its duplicate window, so a retry that
// gives the same id is not stored twice.
inline constexpr std::size_t LONGEST_MESSAGE_ID = 64;

// The problem with a message id a sender gives, outside the rule of 1 to 64 ASCII letters, digits, '-'
// and '_'; absent when it keeps it.
std::optional<std::string> message_id_problem(std::string_view id);

}  // namespace kiv
