#pragma once

// Send: hands a message to another agent, straight over TCP when the agent is registered with a
// reachable address, otherwise into its spool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/errors.h"
#include "kiv/outcomes.h"

namespace kiv {

// The longest wait for a TCP connection to a registered agent, and for the frame to be written.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// The longest wait, once the frame is written, for the acknowledgement of an agent that gives one:
// an agent that has not answered by then may never do so (stopped, stuck, killed), and the message
// goes to its spool instead.
inline constexpr std::chrono::seconds ACK_TIMEOUT{2};

// The status says what became of the message: Sent when the agent has it (it acknowledged the
// frame, having handed the message over or stored it; or, for an agent that gives no
// acknowledgement, the whole frame was written to it), Queued (with queued true) when it waits in
// the target's spool. A target that is not live and has no perch is NoPerch. A target "ID@HOST" with
// no perch of that name here is the agent ID on the machine whose bridge goes by HOST: the home's
// bridge (`owl bridge`) carries the message, Sent when that agent acknowledged it, Queued when it is
// stored for that machine or waits in the agent's spool there, NoPerch when that machine has no such
// agent; the error then says no bridge runs here or why it could not take the message. The error text says why
// the message was refused before anything was written (a body or sender id that is not valid UTF-8,
// or a sender id holding a line break) or why a message that reached neither the agent nor its spool
// was lost (the spool's database error).
Result<SendOutcome> send_result(std::string_view target, std::string_view from,
                                std::string_view body);

// Sends the message, as send_result does, to every member of `group` (agents whose perch was taken
// with that group: `owl listen --group`), or to every agent when `group` is absent: each agent with a
// flat perch and a valid info file, but for ring's short-lived answer perches and the states list
// hides (spine, working). The sender `from` is left out. Members come sorted by id, none when there
// are none. The error: input send refuses (then nothing is sent), or a group name outside the rule of
// ids. A member that cannot be reached is named with its error; the others are sent to all the same.
Result<GroupSendOutcome> send_to_group(std::optional<std::string_view> group, std::string_view from,
                                       std::string_view body);

}  // namespace kiv
