#pragma once

// owl's side of its home's bridge (`owl bridge`): where the running bridge says it listens, and the
// requests it answers, a message for another machine's agent and the machines it knows. Without a
// bridge for the home, both are errors that say so.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/bridge_wire.h"
#include "kiv/remote_target.h"
#include "kiv/errors.h"
#include "kiv/home.h"

namespace kiv {

// The file a running bridge holds locked, saying who it is and where it listens: home / "bridge" /
// "bridge.lock". Nothing is made: the bridge that runs makes the folder (run_bridge).
std::filesystem::path bridge_lock_path(const Home& home);

struct BridgeEndpoint {
    std::uint32_t pid = 0;
    std::string host;     // the name it goes by
    std::string address;  // its loopback address, "127.0.0.1:PORT"
};

std::string bridge_endpoint_text(const BridgeEndpoint& endpoint);
// What the lock file says, when it names a process that is running; absent otherwise (no bridge
// ran, one ended and emptied it, or one was killed).
std::optional<BridgeEndpoint> running_bridge(const Home& home);

// Hands the trimmed text to the bridge for `target`, and waits for what became of it. The error
// (System) says that no bridge runs for the home, or why the bridge could not take the message;
// then it was not sent. `message_id`: the id NATS keeps the message by (absent: the bridge makes one).
Result<RemoteAnswer> hand_to_bridge(const Home& home, const RemoteTarget& target, std::string_view from, std::string_view text,
                                    std::optional<std::string_view> caller = std::nullopt,
                                    std::optional<std::string_view> message_id = std::nullopt);

// The machines the bridges know, this one's included, sorted by name.
Result<std::vector<HostEntry>> bridge_hosts(const Home& home);

}  // namespace kiv
