#pragma once

// Send: hands a message to another agent, straight over TCP when the agent is registered with a
// reachable address, otherwise into its spool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"
#include "kiv/remote_target.h"  // message_id_problem

namespace kiv {

// A message's outcome and the way it went.
struct SentMessage {
    SendOutcome outcome;
    SendPath path;
    // For NoPerch of "ID@HOST" when no machine named HOST has joined the bridges: the machines that
    // have (sorted by name). Absent otherwise.
    std::optional<std::vector<std::string>> joined_hosts = std::nullopt;
    // For "ID@HOST": the id the message went to NATS with (the one given, or a new random one), which
    // a retry gives again to be stored once. Absent for a message of this machine.
    std::optional<std::string> message_id = std::nullopt;
};


// Sends the message straight over TCP when the target registered an address that takes it, otherwise
// into the target's spool. The status follows the one rule of liveness that senders and readers
// share: Sent when the target is live (its perch has a "ready" marker and its info file records no
// numeric pid, or that pid's process runs, or its recorded parent's does), wherever the message then
// went (a live agent may read only its spool, or have had no time to answer); Sent too when its
// address took the message although the look before found it not live (an agent that has just
// started). Queued (with queued true) when it is not live and its perch exists: the message waits in
// its spool. NoPerch when it is not live and has no perch. The path says which way the message went.
//
// A target "ID@HOST" with no perch of that name here is the agent ID on the machine whose bridge goes
// by HOST: the home's bridge (`owl bridge`) carries the message, Sent when that agent acknowledged it,
// Queued when it waits in the agent's spool there or is stored in NATS for that machine (the path says
// which), NoPerch when that machine has no such agent or no machine of that name has joined
// (joined_hosts), Unconfirmed when it was published but the server did not confirm storing it (it may
// arrive: sent again with the same `message_id` within the duplicate window, it is stored once); the
// error then says no bridge runs here or why it could not take the message, which was not sent. A
// message to another machine goes with `message_id`, or with a new random id when none is given
// (InvalidInput for one outside message_id_problem's rule); a message of this machine needs none.
//
// The error text says why the message was refused before anything was written (a body or sender id
// that is not valid UTF-8, or a sender id holding a line break) or why a message that reached neither
// the agent nor its spool was lost (the spool's database error).
Result<SentMessage> send_message(const Home& home, std::string_view target, std::string_view from, std::string_view body,
                                 std::optional<std::string_view> message_id = std::nullopt);
Result<SentMessage> send_message(std::string_view target, std::string_view from, std::string_view body);

// send_message's outcome alone.
Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view from, std::string_view body);
Result<SendOutcome> send_result(std::string_view target, std::string_view from,
                                std::string_view body);

// The outcome in the words owl prints: "sent to alice", "sent to alice (into its spool)" (live, with
// no address to be reached at: a session that reads its spool), "sent to alice (into its spool: its
// listener did not answer)", "queued for alice (waiting in its spool)", "no perch named alice",
// "message is empty"; for another machine's agent also "queued for scout@gpu-box (waiting in NATS
// for gpu-box)", "no machine named gpu-box has joined; joined: laptop" and "may arrive at
// scout@gpu-box: the NATS server did not confirm storing it (its message id: ...)". The target as given: what is
// shown to a person must be made safe first.
std::string sent_message_text(const SentMessage& sent);

// Sends the message, as send_message does, to every member of `group` (agents whose perch was taken
// with that group: `owl listen --group`), or to every agent when `group` is absent: each agent with a
// flat perch and a valid info file, but for ring's short-lived answer perches and the states list
// hides (spine, working). The sender `from` is left out. Members come sorted by id, none when there
// are none. The error: input send refuses (then nothing is sent), or a group name outside the rule of
// ids. A member that cannot be reached is named with its error; the others are sent to all the same.
Result<GroupSendOutcome> send_to_group(const Home& home, std::optional<std::string_view> group, std::string_view from, std::string_view body);
Result<GroupSendOutcome> send_to_group(std::optional<std::string_view> group, std::string_view from,
                                       std::string_view body);

}  // namespace kiv
