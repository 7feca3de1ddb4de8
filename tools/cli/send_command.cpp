#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/send.h"
#include "no_perch_text.h"
#include "owl_cli.h"
#include "platform/env.h"

namespace kiv::owl_cli {
namespace {

struct SendOptions {
    std::string target;
    std::string body = "-";
    std::optional<std::string> from;
    bool json = false;
};

int send(const SendOptions& options, const CommandIo& io) {
    const std::string body = message_body(options.body, io.in, io.err);
    const std::string from = options.from.value_or(env_var("OWL").value_or(""));
    const auto result = send_result(options.target, from, body);
    if (!result) {
        io.err << "owl: " << result.error().message << "\n";
        return EXIT_ERROR;
    }
    if (options.json) {
        if (!print_json(*result, io.out, io.err)) return EXIT_ERROR;
    } else {
        io.out << (result->status == SendStatus::NoPerch ? no_perch_text(result->target) : send_text(*result)) << "\n";
    }
    const bool done = result->status == SendStatus::Sent || result->status == SendStatus::Queued;
    return done ? EXIT_DONE : EXIT_NOT_DONE;
}

}  // namespace

CommandHandler define_send(CLI::App& command) {
    auto options = std::make_shared<SendOptions>();
    command.add_option("TARGET", options->target, "Id of the receiving agent")->required();
    command.add_option("BODY", options->body, "The message; omitted or \"-\" reads standard input");
    command.add_option("--from", options->from, "Sender id (default: $OWL, else empty)")->option_text("ID");
    command.add_flag("--json", options->json, "Print the outcome as JSON");
    command.footer(help_notes(
        {"owl send scout \"build finished\"", "echo \"multi-line body\" | owl send scout --from boss"},
        {{"0", "Sent, or queued for an agent that is not running."},
         {"1", "No perch named TARGET, or the message is empty."},
         {"2", "A usage error or an error result; also when standard output cannot be written, though the "
               "message may have been delivered all the same."}},
        {{"OWL", "The sender when --from is not given."}, HOME_VARIABLE_ROW}));
    return [options](const CommandIo& io) { return send(*options, io); };
}

}  // namespace kiv::owl_cli
