#pragma once

// A running bridge (`owl bridge`): joins this home's agents to those of the other machines whose
// bridges use the same NATS server. One runs per home; it goes by a host name no other bridge uses.
//
// Messages for a machine are stored in the JetStream stream BRIDGE_STREAM on the subjects
// "kiv.msg.HOST.*" until that machine's bridge has them in the agent's hands or spool: it takes them
// through a durable consumer of its own and acknowledges each to NATS only then. A message taken
// but not acknowledged (the bridge was killed between the two) comes again after BRIDGE_ACK_WAIT,
// and a server killed outright may offer again acknowledgements it had not recorded yet: the cases
// of a message arriving twice, each for what was handed over just before the failure. The bridge
// owns its name in the presence bucket (bridge/bridge_presence.h) and writes its entry there every
// third of the bucket's time to live (BRIDGE_PRESENCE_TTL for a bucket it makes), with the agents
// online here; a bridge that stops without saying goodbye is gone from it once that runs out.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/bridge_settings.h"
#include "kiv/home.h"
#include "delivery/bridge_wire.h"
#include "kiv/errors.h"

namespace kiv {

// How often the client asks the server whether the connection still carries, and how many of its
// questions may go unanswered before it takes the connection for lost and reconnects: a cut
// connection is noticed within 10 to 15 seconds.
inline constexpr std::chrono::seconds BRIDGE_PING_INTERVAL{5};
inline constexpr int BRIDGE_PINGS_OUT = 2;
// How long a bridge waits between attempts to reach its server.
inline constexpr std::chrono::seconds BRIDGE_RECONNECT_WAIT{1};

// The time limits a bridge waits within. The defaults are the production ones; a test makes them
// short to see what happens at a limit without waiting for the real one.
struct BridgeLimits {
    std::chrono::milliseconds publish = BRIDGE_PUBLISH_TIMEOUT;  // NATS's confirmation that it stored a message
    std::chrono::milliseconds receipt = BRIDGE_RECEIPT_TIMEOUT;  // the other bridge's receipt, once stored
    std::chrono::milliseconds ping_interval = BRIDGE_PING_INTERVAL;
    int pings_out = BRIDGE_PINGS_OUT;
    std::chrono::milliseconds reconnect_wait = BRIDGE_RECONNECT_WAIT;
};

struct BridgeRunOptions {
    Home home;  // the home whose agents the bridge carries messages for
    BridgeServer server;
    std::string host;  // the name this bridge goes by (is_bridge_host_name)
    BridgeLimits limits = {};
};

// A line for the bridge's operator: connections lost and found, messages dropped and why. Called
// from the bridge's threads, one call at a time.
using BridgeSay = std::function<void(std::string_view line)>;

// Runs until `should_stop` says so, then withdraws its presence and lets go of the home. The error:
// PerchHeld when another bridge runs for this home or goes by the name, or another home's bridge took
// the name while this one was away (it stepped down); System when this build has
// no NATS client, the settings are refused, or there is no loopback door to open; Storage when the
// home's bridge folder cannot be used.
Result<void> run_bridge(const BridgeRunOptions& options, const BridgeSay& say, const std::function<bool()>& should_stop);

}  // namespace kiv
