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

int init(const CommandIo& io) {
    std::ostream& out = io.out;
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

}  // namespace

CommandHandler define_init(CLI::App& command) {
    command.footer(help_notes({"owl init", "KIV_HOME=/tmp/kiv owl init"},
                              {{"0", "Laid out (or already so)."}, {"2", "The home cannot be created."}},
                              {HOME_VARIABLE_ROW}));
    return [](const CommandIo& io) { return init(io); };
}

}  // namespace kiv::owl_cli
