#pragma once

// Delivery: how a message reaches an agent, for every sender (send, ring, a program's reply, the MCP
// tools): the frame over TCP to the address the agent registered, waiting for its acknowledgement
// when it gives one, else the agent's spool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/errors.h"
#include "kiv/home.h"


namespace kiv {

enum class Delivery {
    Tcp,           // the agent has it: it acknowledged the frame, or (giving no acknowledgement) took it whole
    SpoolUntaken,  // it waits in the spool of the target's perch: the registered address did not take it
    Spool,         // it waits in the spool of the target's perch: no address was there to try
};

// Delivers the already trimmed text: over TCP to the registered address, waiting for the
// acknowledgement when the target's info file says it gives one, else into the spool of the target's
// perch. The error says why the spool could not take the message.
Result<Delivery> deliver_message(const Home& home, std::string_view target, std::string_view from,
                                 std::string_view text);

}  // namespace kiv
