#include <memory>

#include "bridge_runner.h"
#include "command.h"
#include "help_format.h"
#include "owl_cli.h"

namespace kiv::owl_cli {

CommandHandler define_bridge(CLI::App& command) {
    auto args = std::make_shared<BridgeArgs>();
    command.add_option("--nats", args->nats, "The NATS server: nats://HOST:PORT, or several, comma-separated (default: $KIV_NATS_URL)")
        ->option_text("URL");
    command.add_option("--host", args->host, "The name this machine's bridge goes by (default: the host name)")
        ->option_text("NAME");
    command.add_option("--creds", args->creds, "A NATS credentials file to connect with")->option_text("FILE");
    command.add_option("--tls-ca", args->tls_ca, "The certificates that sign the server's, for TLS")->option_text("FILE");
    command.add_flag("--check", args->check, "Only tell whether the server is reachable, has JetStream, and the name is free");
    command.add_option("--provision", args->provision,
                       "As the server's operator: make the stream, the presence bucket and a consumer for each machine NAME, "
                       "which the machines' own users may not make (run again to add a machine)")
        ->option_text("NAME...")
        ->expected(1, -1);
    command.footer(help_notes({"owl bridge --nats nats://nats.lan:4222 --host gpu-box --creds gpu-box.creds",
                               "owl bridge --check --nats nats://127.0.0.1:4222",
                               "owl bridge --provision laptop build-box gpu-box --nats nats://admin:PASSWORD@nats.lan:4222"},
                              {{"0", "The bridge was interrupted and withdrew; with --check: the server is reachable, JetStream is enabled and the name is free; with --provision: all is there as the bridges need it."},
                               {"1", "With --check: one of them is not (said on standard error)."},
                               {"2", "A usage error, another bridge runs for this home or goes by the name (or took it while this one was away: it stepped down), the server refused the bridge, its stream, bucket or consumer differs from what the bridges need (or, with --provision, could not be made), or a build without the NATS client (Windows)."}},
                              {{"KIV_NATS_URL", "The NATS server when --nats is not given; a URL with a password is safer here than on the command line."},
                               HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return run_bridge_command(*args, io); };
}

}  // namespace kiv::owl_cli
