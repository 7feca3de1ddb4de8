#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "bridge/bridge.h"
#include "bridge/bridge_run.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "owl_cli.h"

namespace kiv::owl_cli {
namespace {

struct BridgeArgs {
    std::optional<std::string> nats;
    std::optional<std::string> host;
    std::optional<std::string> creds;
    std::optional<std::string> tls_ca;
    bool check = false;
};

// Runs the bridge until it is interrupted; its lines go to standard error, made safe to show.
int run(const BridgeServer& server, const std::string& host, const CommandIo& io) {
    InterruptWatch interrupt;  // from here on every way out withdraws the bridge
    const auto ran = run_bridge({server, host}, [&io](std::string_view line) { io.err << "owl: " << shown_safely(line) << std::endl; },
                                [&interrupt] { return interrupt.requested(); });
    interrupt.released();
    if (!ran) {
        io.err << "owl: " << shown_safely(ran.error().message) << "\n";
        return EXIT_ERROR;
    }
    return EXIT_DONE;
}

int bridge(const BridgeArgs& args, const CommandIo& io) {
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
    if (!args.check) return run(server, host, io);
    const auto checked = check_bridge(server, host);
    if (!checked) {
        io.err << "owl: " << checked.error().message << "\n";
        return EXIT_ERROR;
    }
    const BridgeCheckOutcome& outcome = *checked;
    io.out << "nats: " << (outcome.reachable ? "reachable at " : "not reachable at ") << shown_safely(shown_url(url))
           << "\n";
    if (outcome.reachable) io.out << "jetstream: " << (outcome.jetstream ? "enabled" : "not enabled") << "\n";
    if (outcome.jetstream) io.out << "host name " << host << ": " << (outcome.name_free ? "free" : "taken") << "\n";
    if (!outcome.problem.empty()) io.err << "owl: " << shown_safely(outcome.problem) << "\n";
    return outcome.reachable && outcome.jetstream && outcome.name_free ? EXIT_DONE : EXIT_NOT_DONE;
}

}  // namespace

CommandHandler define_bridge(CLI::App& command) {
    auto args = std::make_shared<BridgeArgs>();
    command.add_option("--nats", args->nats, "The NATS server: nats://HOST:PORT, or several, comma-separated (default: $KIV_NATS_URL)")
        ->option_text("URL");
    command.add_option("--host", args->host, "The name this machine's bridge goes by (default: the host name)")
        ->option_text("NAME");
    command.add_option("--creds", args->creds, "A NATS credentials file to connect with")->option_text("FILE");
    command.add_option("--tls-ca", args->tls_ca, "The certificates that sign the server's, for TLS")->option_text("FILE");
    command.add_flag("--check", args->check, "Only tell whether the server is reachable, has JetStream, and the name is free");
    command.footer(help_notes({"owl bridge --nats nats://nats.lan:4222 --host gpu-box --creds gpu-box.creds",
                               "owl bridge --check --nats nats://127.0.0.1:4222"},
                              {{"0", "The bridge was interrupted and withdrew; with --check: the server is reachable, JetStream is enabled and the name is free."},
                               {"1", "With --check: one of them is not (said on standard error)."},
                               {"2", "A usage error, another bridge runs for this home or goes by the name, the server refused the bridge, or a build without the NATS client (Windows)."}},
                              {{"KIV_NATS_URL", "The NATS server when --nats is not given; a URL with a password is safer here than on the command line."},
                               HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return bridge(*args, io); };
}

}  // namespace kiv::owl_cli
