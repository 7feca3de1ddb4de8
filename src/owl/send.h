#pragma once

// Send: hands a message to another agent, straight over TCP when the agent is registered with a
// reachable address, otherwise into its spool.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "owl/outcomes.h"

namespace kiv {

// The longest wait for a TCP connection to a registered agent, and for the frame to be written.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// The status reports whether the target was live (Sent) or only has a perch (Queued); both deliver
// the same way. The error text says why the message was refused before anything was written (see
// refused_message_input) or why a message that reached neither the agent nor its spool was lost (the
// spool's database error).
std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body);

// Why a message cannot be sent as given: a body or sender id that is not valid UTF-8, or a sender id
// holding a carriage return or line feed. Absent when it can.
std::optional<std::string> refused_message_input(std::string_view from, std::string_view body);

// Delivers the already trimmed text: over TCP to the registered address, else into the spool of
// the target's perch. The error says why the spool could not take the message.
std::expected<void, std::string> deliver_message(std::string_view target, std::string_view from,
                                                 std::string_view text);

// The bytes of one TCP message frame: a 4-byte big-endian length, then "__REPLY_TO__:" + from + "\n"
// + text + "\n" (without the first line when from is empty). Absent when the text is too long for
// the length field.
std::optional<std::string> message_frame(std::string_view from, std::string_view text);

}  // namespace kiv
