// The bridge run by this program: owl-bridge, or owl where the bridge is only its stand-in.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/bridge_run.h"
#include "bridge_runner.h"
#include "human_output.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"

namespace kiv::owl_cli {
namespace {

// Runs the bridge until it is interrupted; its lines go to standard error, made safe to show.
int run(const BridgeServer& server, const std::string& host, const CommandIo& io) {
    InterruptWatch interrupt;  // from here on every way out withdraws the bridge
    const auto ran = run_bridge({io.home(), server, host}, [&io](std::string_view line) { io.err << "owl: " << shown_safely(line) << std::endl; },
                                [&interrupt] { return interrupt.requested(); });
    interrupt.released();
    if (!ran) {
        io.err << "owl: " << shown_safely(ran.error().message) << "\n";
        return EXIT_ERROR;
    }
    return EXIT_DONE;
}

// Makes what the bridges of `hosts` use; one line a thing on standard output.
int provision(const BridgeServer& server, const std::vector<std::string>& hosts, const CommandIo& io) {
    for (const std::string& host : hosts) {
        if (!is_bridge_host_name(host)) {
            io.err << "owl: invalid host name '" << shown_safely(host) << "': 1 to 64 letters, digits, '-' and '_'\n";
            return EXIT_ERROR;
        }
    }
    const auto done = provision_bridges(server, hosts);
    if (!done) {
        io.err << "owl: " << shown_safely(done.error().message) << "\n";
        return EXIT_ERROR;
    }
    for (const ProvisionStep& step : *done) io.out << step.what << ": " << (step.made ? "made" : "there, as the bridges need it") << "\n";
    return EXIT_DONE;
}

}  // namespace

int run_bridge_command(const BridgeArgs& args, const CommandIo& io) {
    const std::string host = args.host.value_or(default_bridge_host());
    if (!is_bridge_host_name(host)) {
        io.err << "owl: invalid host name '" << shown_safely(host)
               << "': 1 to 64 letters, digits, '-' and '_' (give one with --host)\n";
        return EXIT_ERROR;
    }
    // A URL holding a password is better kept out of the command line, which every user of the
    // machine can read: KIV_NATS_URL holds it instead.
    const std::string url = args.nats.value_or(env_var("KIV_NATS_URL").value_or(""));
    if (url.empty()) {
        io.err << "owl: no NATS server given: --nats URL, or KIV_NATS_URL in the environment\n";
        return EXIT_ERROR;
    }
    const BridgeServer server{.url = url, .creds_file = args.creds, .tls_ca_file = args.tls_ca};
    if (!args.provision.empty()) return provision(server, args.provision, io);
    if (!args.check) return run(server, host, io);
    const auto checked = check_bridge(server, host);
    if (!checked) {
        io.err << "owl: " << checked.error().message << "\n";
        return EXIT_ERROR;
    }
    const BridgeCheckOutcome& outcome = *checked;
    io.out << "nats: " << (outcome.reachable ? "reachable at " : "not reachable at ") << shown_safely(shown_url(url))
           << (outcome.reachable && !outcome.admitted ? ", which refused the connection" : "") << "\n";
    if (outcome.admitted) io.out << "jetstream: " << (outcome.jetstream ? "enabled" : "not enabled") << "\n";
    if (outcome.jetstream) io.out << "host name " << host << ": " << (outcome.name_free ? "free" : "taken") << "\n";
    if (!outcome.problem.empty()) io.err << "owl: " << shown_safely(outcome.problem) << "\n";
    return outcome.admitted && outcome.jetstream && outcome.name_free ? EXIT_DONE : EXIT_NOT_DONE;
}

}  // namespace kiv::owl_cli
