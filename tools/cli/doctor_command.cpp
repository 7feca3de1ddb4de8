#include <memory>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/doctor.h"
#include "owl_cli.h"
#include "platform/console.h"
#include "platform/env.h"

namespace kiv::owl_cli {
namespace {

struct DoctorOptions {
    bool fix = false;
    std::string color = "auto";
    bool json = false;
};

// --color: "always" and "never" are obeyed; "auto" colours a terminal unless NO_COLOR is set and not
// empty or the terminal says it is "dumb".
bool colour_wanted(const std::string& mode) {
    if (mode == "always") return true;
    if (mode == "never") return false;
    const auto no_color = env_var("NO_COLOR");
    return stdout_is_terminal() && (!no_color || no_color->empty()) && env_var("TERM") != "dumb";
}

int doctor(const DoctorOptions& options, const CommandIo& io) {
    const DoctorOutcome outcome = doctor_result(io.home(), options.fix);
    if (options.json) {
        if (!print_json(outcome, io.out, io.err)) return EXIT_ERROR;
    } else {
        io.out << doctor_text(outcome, colour_wanted(options.color));
    }
    return outcome.fail_count > 0 ? EXIT_NOT_DONE : EXIT_DONE;
}

}  // namespace

CommandHandler define_doctor(CLI::App& command) {
    auto options = std::make_shared<DoctorOptions>();
    command.add_flag("--fix", options->fix, "Repair what can be repaired");
    command.add_option("--color", options->color, "Colour the marks: auto (on a terminal; the default), always or never")
        ->option_text("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    command.add_flag("--json", options->json, "Print the outcome as JSON");
    command.footer(help_notes(
        {"owl doctor", "owl doctor --fix --json"},
        {{"0", "No check failed (warnings may remain)."},
         {"1", "A check failed."},
         {"2", "A usage error or an error result."}},
        {{"OWL, LIVE", "Checked to be set, as in an agent's environment."},
         {"NO_COLOR", "Set and not empty: no colour with --color auto."},
         {"TERM", "\"dumb\": no colour with --color auto."},
         {"PATH", "Where git is found for the check of the tracked agents."},
         HOME_VARIABLE_ROW}) +
        "\nWhat each check looks at, what its lines mean and what to do about them:\n"
        "docs/doctor.md, installed with the documentation (share/doc/kiv/docs).\n"
        "What repairs or creates what a check misses:\n"
        "  owl init                lay the home out (the directories it wants)\n"
        "  owl doctor --fix        remove stale markers, rows, pid files, perches\n"
        "  owl stop ID             end an agent and clear its perch\n"
        "  owl forget ID           remove the perch of an agent that is not running\n"
        "  owl hook session-start  a coding agent's start-up hook (sets OWL, LIVE)");
    return [options](const CommandIo& io) { return doctor(*options, io); };
}

}  // namespace kiv::owl_cli
