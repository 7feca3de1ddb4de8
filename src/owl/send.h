#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/send.h"

namespace kiv {

// Why a message cannot be sent as given: a body or sender id that is not valid UTF-8, or a sender id
// holding a carriage return or line feed. Absent when it can.
std::optional<std::string> refused_message_input(std::string_view from, std::string_view body);

enum class Delivery {
    Tcp,    // the agent has it: it acknowledged the frame, or (giving no acknowledgement) took it whole
    Spool,  // it waits in the spool of the target's perch
};

// Delivers the already trimmed text: over TCP to the registered address, waiting for the
// acknowledgement when the target's info file says it gives one, else into the spool of the target's
// perch. The error says why the spool could not take the message.
std::expected<Delivery, std::string> deliver_message(std::string_view target, std::string_view from,
                                                     std::string_view text);

// The bytes of one TCP message frame: a 4-byte big-endian length, then "__REPLY_TO__:" + from + "\n"
// + text + "\n" (without the first line when from is empty). Absent when the text is too long for
// the length field.
std::optional<std::string> message_frame(std::string_view from, std::string_view text);

}  // namespace kiv
