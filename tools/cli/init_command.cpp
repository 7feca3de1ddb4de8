#include <memory>
#include <ostream>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/home.h"
#include "owl_cli.h"
#include "platform/path_text.h"

namespace kiv::owl_cli {
namespace {

struct InitArgs {
    bool fix_permissions = false;
};

int init(const InitArgs& args, const CommandIo& io) {
    std::ostream& out = io.out;
    const auto created = lay_out_home(io.home());
    const std::string home = shown_safely(path_display(io.home().root));
    if (created.empty()) {
        out << "the home " << home << " is laid out already\n";
    } else {
        out << "laid out the home " << home << ": created";
        for (std::size_t i = 0; i < created.size(); ++i) out << (i == 0 ? " " : ", ") << created[i];
        out << "\n";
    }
    if (!args.fix_permissions) {
        if (home_open_to_others(io.home())) {
            io.err << "owl: the home " << home << " is open to other accounts of this machine: "
                   << "\"owl init --fix-permissions\" makes it yours alone\n";
        }
        return EXIT_DONE;
    }
    const TightenedHome tightened = tighten_home_permissions(io.home());
    for (const std::string& failure : tightened.failures) io.err << "owl: cannot tighten " << shown_safely(failure) << "\n";
    if (tightened.changed == 0) {
        out << "the home " << home << " was yours alone already\n";
    } else {
        out << "made the home " << home << " yours alone: " << tightened.changed
            << (tightened.changed == 1 ? " entry" : " entries") << " tightened\n";
    }
    return tightened.failures.empty() ? EXIT_DONE : EXIT_ERROR;
}

}  // namespace

CommandHandler define_init(CLI::App& command) {
    auto args = std::make_shared<InitArgs>();
    command.add_flag("--fix-permissions", args->fix_permissions,
                     "Take from the home and everything in it whatever access other accounts have");
    command.footer(help_notes({"owl init", "owl init --fix-permissions", "KIV_HOME=/tmp/kiv owl init"},
                              {{"0", "Laid out (or already so), and with --fix-permissions yours alone."},
                               {"2", "The home cannot be created, or an entry of it could not be tightened."}},
                              {HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return init(*args, io); };
}

}  // namespace kiv::owl_cli
