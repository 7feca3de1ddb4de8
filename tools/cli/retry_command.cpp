#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/retry.h"
#include "no_perch_text.h"
#include "owl_cli.h"

namespace kiv::owl_cli {
namespace {

struct RetryOptions {
    std::string id;
    bool id_given = false;
    bool all = false;
    bool json = false;
};

int retry(const RetryOptions& options, const CommandIo& io) {
    if (options.id_given == options.all) {
        io.err << "owl: retry takes an ID or --all, not " << (options.all ? "both" : "neither") << "\n";
        return EXIT_ERROR;
    }
    const auto result = retry_parked(io.home(), options.all ? std::nullopt : std::optional<std::string_view>(options.id));
    if (!result) {
        if (result.error().code == ErrorCode::NoPerch) {
            io.err << no_perch_text(io.home(), options.id) << "\n";
            return EXIT_NOT_DONE;
        }
        io.err << "owl: " << shown_safely(result.error().message) << "\n";
        return EXIT_ERROR;
    }
    if (options.json) return print_json(*result, io.out, io.err) ? EXIT_DONE : EXIT_ERROR;
    if (result->retried.empty()) {
        io.err << "no parked messages" << (options.all ? std::string() : " for " + shown_safely(options.id)) << "\n";
    }
    for (const RetriedPerch& perch : result->retried) {
        io.out << "handed back " << perch.messages << (perch.messages == 1 ? " parked message" : " parked messages")
               << " to " << shown_safely(perch.id) << "\n";
    }
    return EXIT_DONE;
}

}  // namespace

CommandHandler define_retry(CLI::App& command) {
    auto options = std::make_shared<RetryOptions>();
    CLI::Option* id = command.add_option("ID", options->id, "Id of the agent whose parked messages to hand back");
    command.add_flag("--all", options->all, "Hand back the parked messages of every agent");
    command.add_flag("--json", options->json, "Print the outcome as JSON");
    command.footer(help_notes(
        {"owl retry scout", "owl retry --all --json"},
        {{"0", "Handed back every parked message (\"no parked messages\" on standard error when there was none); "
               "the agent's listener tries them again. Messages its listener held aside, their sender's account "
               "not known, are taken in too."},
         {"1", "No perch named ID."},
         {"2", "A usage error (neither ID nor --all, or both; an invalid id) or an error result."}},
        {HOME_VARIABLE_ROW}));
    return [options, id](const CommandIo& io) {
        options->id_given = id->count() > 0;
        return retry(*options, io);
    };
}

}  // namespace kiv::owl_cli
