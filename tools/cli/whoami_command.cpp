#include <filesystem>
#include <memory>
#include <system_error>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/home.h"
#include "kiv/whoami.h"
#include "no_perch_text.h"
#include "owl_cli.h"
#include "platform/env.h"

namespace kiv::owl_cli {
namespace {

int whoami(bool json, const CommandIo& io) {
    if (const auto id = env_var("OWL"); id && !id->empty()) {
        if (auto problem = id_argument_problem(io.home(), *id)) {
            io.err << "owl: " << *problem << "\n";
            return EXIT_ERROR;
        }
    }
    const auto result = whoami_result(io.home());
    if (!result) {
        io.err << "owl: " << result.error().message << "\n";
        return EXIT_ERROR;
    }
    // The record says only whether the agent is live; an id with no perch at all is told apart here.
    std::error_code ignored;
    const bool no_perch = !result->is_live && !std::filesystem::is_directory(io.home().perch(result->owl_id), ignored);
    if (json) {
        if (!print_json(*result, io.out, io.err)) return EXIT_ERROR;
    } else if (no_perch) {
        io.err << shown_safely(result->owl_id) << " (not live: " << no_perch_text(io.home(), result->owl_id) << ")\n";
    } else {
        io.out << whoami_text(*result) << "\n";
    }
    return no_perch ? EXIT_NOT_DONE : EXIT_DONE;
}

}  // namespace

CommandHandler define_whoami(CLI::App& command) {
    auto json = std::make_shared<bool>(false);
    command.add_flag("--json", *json, "Print the outcome as JSON");
    command.footer(help_notes({"owl whoami", "OWL=scout owl whoami --json"},
                              {{"0", "Shown: live or not."},
                               {"1", "There is no perch named $OWL: said on standard error (with --json the "
                                     "record is on standard output)."},
                               {"2", "OWL is not set or not a valid id, or a usage error."}},
                              {{"OWL", "The agent you are."}, HOME_VARIABLE_ROW}));
    return [json](const CommandIo& io) { return whoami(*json, io); };
}

}  // namespace kiv::owl_cli
