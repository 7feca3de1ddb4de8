#pragma once

// Joining the owleries of several machines through a NATS server (`owl bridge`): each machine's
// bridge goes by a host name unique among them. The connection needs the NATS C client, which the
// Linux build has; elsewhere check_bridge says it cannot be done.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/remote_target.h"
#include "kiv/errors.h"

namespace kiv {

// Where the NATS server is and how to prove who we are; secrets stay in the files named here, and
// are never shown (see shown_url).
struct BridgeServer {
    std::string url;                                    // nats://host:port, or several, comma-separated
    std::optional<std::string> creds_file = std::nullopt;  // a NATS credentials file (JWT and seed)
    std::optional<std::string> tls_ca_file = std::nullopt;  // the certificates that sign the server's
};

// The key-value bucket of the bridges' presence: one key per host name, which its running bridge
// keeps fresh; a name is taken while its key is there.
inline constexpr const char* BRIDGE_HOSTS_BUCKET = "kiv_hosts";
// What the subject of a key in it begins with, as JetStream names a bucket's: "$KV.kiv_hosts.",
// then the key.
inline constexpr std::string_view BRIDGE_HOSTS_SUBJECT_PREFIX = "$KV.kiv_hosts.";

// The name a bridge goes by when none is given: this machine's host name, each character a bridge
// name cannot hold as '-', cut to 64 characters; "host" when the machine's name is not known.
std::string default_bridge_host();

// The URL as it may be shown: in each URL of a list, what lies between "://" and its last "@" (a user
// and password, or a token) replaced by "***".
std::string shown_url(std::string_view url);

struct BridgeCheckOutcome {
    bool reachable = false;  // a server answered
    bool admitted = false;   // and took the connection (its credentials, its TLS)
    bool jetstream = false;  // JetStream answers for the account
    bool name_free = false;  // no bridge goes by the name now
    std::string problem;     // why the first of these failed, without secrets; empty when none did
};

// Connects to the server as a bridge would and tells what it found; the error (System): settings
// that cannot be used (a credentials or certificates file that cannot be read), or this build has
// no NATS client.
Result<BridgeCheckOutcome> check_bridge(const BridgeServer& server, std::string_view host);

// One thing the bridges use, as provisioning found or made it.
struct ProvisionStep {
    std::string what;  // "the stream KIV_MESSAGES", "the presence bucket kiv_hosts", "the consumer host-laptop"
    bool made;         // made now; otherwise it was there, as the bridges need it
};

// Makes, as an operator with the rights to (an administrator's identity on `server`), what the
// bridges of `hosts` use and their own users may not make: the stream, the presence bucket and each
// host's consumer, with the settings the bridges verify (bridge/bridge_settings.h). What is there
// already is verified and left as it is. Run again to add a machine. The steps done, in order; the
// error (System) says why the next could not be done: the server is not reachable, it differs from
// what the bridges need (named), or the identity may not make it; or that this build has no NATS
// client.
Result<std::vector<ProvisionStep>> provision_bridges(const BridgeServer& server, const std::vector<std::string>& hosts);

}  // namespace kiv
