#include "home_commands.h"

#include <ostream>

#include "human_output.h"
#include "kiv/forget.h"
#include "kiv/home.h"
#include "owl_cli.h"
#include "platform/path_text.h"

namespace kiv::owl_cli {

int init_command(std::ostream& out, std::ostream& err) {
    (void)err;
    const auto created = lay_out_home();
    const std::string home = shown_safely(path_display(home_dir()));
    if (created.empty()) {
        out << "the home " << home << " is laid out already\n";
        return EXIT_DONE;
    }
    out << "laid out the home " << home << ": created";
    for (std::size_t i = 0; i < created.size(); ++i) out << (i == 0 ? " " : ", ") << created[i];
    out << "\n";
    return EXIT_DONE;
}

int forget_command(const ForgetArgs& args, std::ostream& out, std::ostream& err) {
    const auto result = forget_result(args.id, args.force);
    if (!result) {
        err << "owl: " << shown_safely(result.error()) << "\n";
        return EXIT_ERROR;
    }
    const std::string id = shown_safely(result->id);
    const auto messages = [](std::int64_t count) {
        return std::to_string(count) + (count == 1 ? " queued message" : " queued messages");
    };
    switch (result->status) {
        case ForgetStatus::NoPerch:
            out << "no perch named " << id << " (see owl list)\n";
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

}  // namespace kiv::owl_cli
