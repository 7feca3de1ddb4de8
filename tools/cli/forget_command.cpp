#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/forget.h"
#include "owl_cli.h"

namespace kiv::owl_cli {
namespace {

struct ForgetArgs {
    std::string id;
    bool force = false;
};

int forget(const ForgetArgs& args, const CommandIo& io) {
    std::ostream& out = io.out;
    std::ostream& err = io.err;
    if (auto problem = id_argument_problem(io.home(), args.id)) {
        err << "owl: " << *problem << "\n";
        return EXIT_ERROR;
    }
    const auto result = forget_result(io.home(), args.id, args.force);
    if (!result) {
        err << "owl: " << shown_safely(result.error().message) << "\n";
        return EXIT_ERROR;
    }
    const std::string id = shown_safely(result->id);
    const auto messages = [](std::int64_t count) {
        return std::to_string(count) + (count == 1 ? " queued message" : " queued messages");
    };
    switch (result->status) {
        case ForgetStatus::NoPerch:
            err << "no perch named " << id << " (see owl list)\n";
            return EXIT_NOT_DONE;
        case ForgetStatus::Live:
            err << "owl: " << id << " is running"
                << (result->pid ? " (pid " + std::to_string(*result->pid) + ")" : std::string()) << "; stop it first: owl stop "
                << id << "\n";
            return EXIT_NOT_DONE;
        case ForgetStatus::WouldLoseMail:
            err << "owl: " << id << " has " << messages(result->pending) << ", which forgetting it would lose; read " << (result->pending == 1 ? "it" : "them") << " "
                << "with owl inbox " << id << ", or forget it anyway with --force\n";
            return EXIT_NOT_DONE;
        case ForgetStatus::HoldsOthers: {
            std::string names;
            for (const std::string& name : result->nested) names += (names.empty() ? "" : ", ") + shown_safely(name);
            err << "owl: the perches of " << names << " are nested in " << id << "'s; forget them first\n";
            return EXIT_NOT_DONE;
        }
        case ForgetStatus::Forgotten:
            out << "forgot " << id << ": removed its perch" << (result->registry_row ? " and its registry row" : "")
                << (result->pending > 0 ? ", losing " + messages(result->pending) : std::string()) << "\n";
            return EXIT_DONE;
    }
    return EXIT_ERROR;
}

}  // namespace

CommandHandler define_forget(CLI::App& command) {
    auto args = std::make_shared<ForgetArgs>();
    command.add_option("ID", args->id, "Id of the agent to forget")->required();
    command.add_flag("--force", args->force, "Forget it even though messages wait in its spool (they are lost)");
    command.footer(help_notes(
        {"owl forget old-reviewer", "owl forget old-reviewer --force"},
        {{"0", "Forgotten: its perch, spool, registry row and session-cache lines are gone."},
         {"1", "No perch named ID, its agent is running (stop it first), or messages wait in its spool and "
               "--force was not given; nothing removed, and said on standard error."},
         {"2", "A usage error or an error result."}},
        {HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return forget(*args, io); };
}

}  // namespace kiv::owl_cli
