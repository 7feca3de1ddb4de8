#pragma once

// What `owl bridge` runs once its line is parsed. The bridge needs the NATS client and, with it, TLS
// and protobuf libraries that no other command needs and that would cost every start of owl their
// loading: where the bridge is built (Linux), it is a program of its own, owl-bridge, which owl
// becomes for this one command; where it is not (Windows), owl runs the stand-in bridge that says so.

#include <optional>
#include <string>
#include <vector>

#include "command.h"

namespace kiv::owl_cli {

struct BridgeArgs {
    std::optional<std::string> nats;
    std::optional<std::string> host;
    std::optional<std::string> creds;
    std::optional<std::string> tls_ca;
    bool check = false;
    std::vector<std::string> provision;  // the hosts to provision for (--provision NAME...)
};

// Runs the bridge (or its check) as `args` say; the exit status.
int run_bridge_command(const BridgeArgs& args, const CommandIo& io);

}  // namespace kiv::owl_cli
