#pragma once

// What owl says to its home's bridge (`owl bridge`) over loopback, one request per connection: a
// line of JSON, for a message followed by its text, and one line of JSON back. The bridge reads the
// line within BRIDGE_REQUEST_LINE_LIMIT bytes and the text within the limit of a local frame.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kiv/outcomes.h"

namespace kiv {

inline constexpr std::size_t BRIDGE_REQUEST_LINE_LIMIT = 64 * 1024;
// The longest answer owl reads: the hosts with every agent they listed.
inline constexpr std::size_t BRIDGE_ANSWER_LIMIT = std::size_t{16} << 20;
// How long the bridge waits for NATS to store a message, then for the other bridge's receipt: a
// message stored but not receipted in time waits in NATS for its host.
inline constexpr std::chrono::seconds BRIDGE_PUBLISH_TIMEOUT{5};
inline constexpr std::chrono::seconds BRIDGE_RECEIPT_TIMEOUT{5};
// How long NATS remembers a message's id to drop a second publication of it: the same message sent
// again within it is stored once.
inline constexpr std::chrono::minutes BRIDGE_DUPLICATE_WINDOW{2};
// How long owl waits for the bridge's answer: both of the waits above and time to spare.
inline constexpr std::chrono::seconds BRIDGE_ANSWER_TIMEOUT{15};

enum class RemoteStatus {
    Sent,           // the agent on the other machine has it (its bridge says so)
    Queued,         // in the agent's spool there (its bridge says so)
    Waiting,        // stored in NATS for the other machine, whose bridge has not taken it (yet)
    AlreadyStored,  // NATS had stored the same message within its duplicate window: this copy was dropped
    NoPerch,        // the other machine has no agent of that id; the message is dropped
    NoHost,         // no machine of that name has joined; nothing was published
    Unconfirmed,    // published, but the server did not confirm storing it: it may arrive
};

// What the bridge answers a message: its status and, for NoHost, the machines that are joined now
// (sorted by name).
struct RemoteAnswer {
    RemoteStatus status;
    std::vector<std::string> joined = {};
};

// A message for an agent on another machine.
struct BridgeSendRequest {
    std::string to;    // the agent's id there
    std::string host;  // its machine
    std::string from;  // the sender's id here
    // For a ring's question: the asker's own id here, which the message names as its sender instead
    // of `from` when it waits in the agent's spool there (the ring's answer perch is gone by the time
    // it is read).
    std::optional<std::string> caller = std::nullopt;
    std::size_t length = 0;  // of the text that follows the line
    // The id the sender gives the message (owl's own, or its user's for a retry), which NATS keeps to
    // store a message once within its duplicate window; absent: the bridge makes a new one.
    std::optional<std::string> id = std::nullopt;
};

struct BridgeRequestHead {
    std::optional<BridgeSendRequest> send;  // absent: a request for the hosts
};

// The line of a request, with its line feed.
std::string bridge_send_line(const BridgeSendRequest& request);
std::string bridge_hosts_line();
// The line of a request without its line feed; the error says what is wrong with it.
std::expected<BridgeRequestHead, std::string> parse_bridge_request(std::string_view line);

// The bridge's answers, each one line with its line feed (the hosts: bridge/bridge_hosts.h). A
// receipt between bridges is one of these too: sent, queued or no_perch.
std::string bridge_answer(const RemoteAnswer& answer);
std::string bridge_status_answer(RemoteStatus status);
std::string bridge_error_answer(std::string_view problem);
// The answer as owl reads it (the line without its line feed): the error is the bridge's reason, or
// what is wrong with the line.
std::expected<RemoteAnswer, std::string> parse_bridge_answer(std::string_view line);
std::expected<RemoteStatus, std::string> parse_status_answer(std::string_view line);
std::expected<std::vector<HostEntry>, std::string> parse_hosts_answer(std::string_view line);

// The agents of a host as its bridge publishes them (bridge/bridge_hosts.h; `seen` is taken from the
// store, not from the text): the agents of a value that is no list of agents are none.
std::optional<std::vector<ListEntry>> read_host_agents(const nlohmann::json& value);

}  // namespace kiv
