#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/home.h"
#include "kiv/ids.h"
#include "kiv/stop.h"
#include "no_perch_text.h"
#include "owl_cli.h"

namespace kiv::owl_cli {
namespace {

struct StopOptions {
    std::string id;
    bool id_given = false;
    bool all = false;
    bool json = false;
};

int stop(const StopOptions& options, const CommandIo& io) {
    if (options.id_given && !options.all) {
        if (auto problem = id_argument_problem(io.home(), options.id)) {
            io.err << "owl: " << *problem << "\n";
            return EXIT_ERROR;
        }
    }
    // Looked at before stopping, which clears or removes the perch.
    std::error_code ignored;
    const bool no_perch = options.id_given && !options.all && is_single_path_component(options.id) &&
                          !std::filesystem::is_directory(io.home().flat_perch(options.id), ignored);
    const auto result =
        stop_result(io.home(), options.id_given ? std::optional<std::string>(options.id) : std::nullopt, options.all);
    if (!result) {
        io.err << "owl: " << result.error().message << "\n";
        return EXIT_ERROR;
    }
    if (options.json) {
        if (!print_json(*result, io.out, io.err)) return EXIT_ERROR;
    } else if (no_perch) {
        io.err << no_perch_text(io.home(), options.id) << "\n";
    } else if (result->stopped.empty()) {
        io.err << "nothing to stop\n";
    } else {
        io.out << stop_text(*result);
    }
    return no_perch ? EXIT_NOT_DONE : EXIT_DONE;
}

}  // namespace

CommandHandler define_stop(CLI::App& command) {
    auto options = std::make_shared<StopOptions>();
    CLI::Option* id = command.add_option("ID", options->id, "Id of the agent to stop");
    command.add_flag("--all", options->all, "Stop every agent");
    command.add_flag("--json", options->json, "Print the outcome as JSON");
    command.footer(help_notes({"owl stop scout", "owl stop --all --json"},
                              {{"0", "Stopped the agent, or every agent (\"nothing to stop\" on standard error when there was "
                                     "none)."},
                               {"1", "No perch named ID: said on standard error (with --json the record is on "
                                     "standard output)."},
                               {"2", "A usage error (neither ID nor --all, an invalid id) or an error result."}},
                              {HOME_VARIABLE_ROW}));
    return [options, id](const CommandIo& io) {
        options->id_given = id->count() > 0;
        return stop(*options, io);
    };
}

}  // namespace kiv::owl_cli
