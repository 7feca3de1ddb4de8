#pragma once

// The NATS client's connection settings for a bridge's server: its URL, the credentials file and
// the certificates of TLS, as `owl bridge` takes them. Only in builds with the NATS client.

#ifdef KIV_HAVE_NATS

#include <expected>
#include <string>
#include <string_view>

#include <nats/nats.h>

#include "bridge/bridge.h"
#include "bridge/nats_handle.h"

namespace kiv {

using NatsOptions = NatsHandle<natsOptions, natsOptions_Destroy>;
using NatsConnection = NatsHandle<natsConnection, natsConnection_Destroy>;

// How long a connection attempt waits for the server: a reachable one answers at once.
inline constexpr std::int64_t NATS_CONNECT_TIMEOUT_MS = 3000;

// The subjects the replies to a bridge's requests come on: "_kiv_inbox.HOST.", then a unique token.
// A server that gives each machine a user of its own lets it subscribe to its own replies only (not
// to "_INBOX.>", where it would read the messages another machine's bridge fetches).
std::string nats_inbox_prefix(std::string_view host);

// The replies to an operator's provisioning (owl bridge --provision): no machine's inbox.
inline constexpr const char* NATS_PROVISION_INBOX = "_kiv_provision";

// The settings for a connection whose replies come on `inbox_prefix` (nats_inbox_prefix(host) for
// the bridge of `host`); the error says which the client refused (never with a secret in it).
std::expected<NatsOptions, std::string> nats_options(const BridgeServer& server, std::string_view inbox_prefix);

// The status in words, with the client's own account of the failure of this thread that gave it
// (nats_GetLastError) when it has one: called right after the call that failed.
std::string nats_status_text(natsStatus status);

// Whether a connection that failed so found no server to talk to (none there, or none in time).
bool nats_unreachable(natsStatus status);
// What a failed connection to the server means, in words that say what to mend, without a secret:
// credentials refused, a credentials file that cannot be used, TLS that failed, no server there.
// Called right after the connection failed.
std::string nats_connect_failure(const BridgeServer& server, natsStatus status);

}  // namespace kiv

#endif
