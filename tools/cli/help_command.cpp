#include <memory>
#include <ostream>
#include <string>

#include "command.h"
#include "help_format.h"
#include "owl_cli.h"

namespace kiv::owl_cli {

CommandHandler define_help(CLI::App& command) {
    auto topic = std::make_shared<std::string>();
    command.add_option("COMMAND", *topic, "The command");
    command.footer(help_notes({"owl help send"}, {{"0", "Shown."}, {"2", "No such command."}}, {}));
    return [topic](const CommandIo& io) {
        const CLI::App* shown = topic->empty() ? nullptr : find_command(io.app, *topic);
        if (!topic->empty() && shown == nullptr) {
            io.err << unknown_command(io.app, *topic);
            return EXIT_ERROR;
        }
        io.out << help_text(io.app, shown);
        return EXIT_DONE;
    };
}

}  // namespace kiv::owl_cli
