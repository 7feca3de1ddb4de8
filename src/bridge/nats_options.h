#pragma once

// The NATS client's connection settings for a bridge's server: its URL, the credentials file and
// the certificates of TLS, as `owl bridge` takes them. Only in builds with the NATS client.

#ifdef KIV_HAVE_NATS

#include <expected>
#include <string>

#include <nats/nats.h>

#include "bridge/bridge.h"
#include "bridge/nats_handle.h"

namespace kiv {

using NatsOptions = NatsHandle<natsOptions, natsOptions_Destroy>;
using NatsConnection = NatsHandle<natsConnection, natsConnection_Destroy>;

// How long a connection attempt waits for the server: a reachable one answers at once.
inline constexpr std::int64_t NATS_CONNECT_TIMEOUT_MS = 3000;

// The settings; the error says which the client refused (never with a secret in it).
std::expected<NatsOptions, std::string> nats_options(const BridgeServer& server);

std::string nats_status_text(natsStatus status);

}  // namespace kiv

#endif
