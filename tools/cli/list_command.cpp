#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/list.h"
#include "owl_cli.h"

namespace kiv::owl_cli {
namespace {

struct ListOptions {
    bool online_only = false;
    bool live_only = false;
    bool include_psyches = false;
    bool json = false;
    std::optional<std::string> group;  // only its members
    bool hosts = false;                // the agents of the other machines too
};

int list(const ListOptions& options, const CommandIo& io) {
    ListOutcome outcome = list_result(options.online_only, options.live_only, options.include_psyches);
    if (options.group) keep_group_members(outcome, *options.group);
    if (options.hosts) {
        auto hosts = list_hosts();
        if (!hosts) {
            io.err << "owl: " << shown_safely(hosts.error().message) << "\n";
            return EXIT_ERROR;
        }
        outcome.hosts = std::move(*hosts);
    }
    if (options.json) return print_json(outcome, io.out, io.err) ? EXIT_DONE : EXIT_ERROR;
    // The tables are the data; that there is nothing to show is a remark.
    const std::string agents = agents_table(outcome);
    if (agents.empty()) io.err << "no agents\n";
    io.out << agents;
    if (outcome.hosts) {
        const std::string hosts = hosts_table(*outcome.hosts);
        if (hosts.empty()) io.err << "no hosts\n";
        io.out << (agents.empty() || hosts.empty() ? "" : "\n") << hosts;
    }
    return EXIT_DONE;
}

}  // namespace

CommandHandler define_list(CLI::App& command) {
    auto options = std::make_shared<ListOptions>();
    command.add_flag("--online-only", options->online_only, "Leave out offline agents");
    command.add_flag("--live-only", options->live_only, "Only agents in the live state");
    command.add_flag("--include-psyches", options->include_psyches, "Also list psyches");
    command.add_option("--group", options->group, "Only the members of the group NAME")->option_text("NAME");
    command.add_flag("--hosts", options->hosts, "Also list the agents of the machines joined through the bridges (owl bridge)");
    command.add_flag("--json", options->json, "Print the outcome as JSON");
    command.footer(help_notes({"owl list", "owl list --online-only --json", "owl list --group reviewers", "owl list --hosts"},
                              {{"0", "Listed (\"no agents\" on standard error when there are none)."},
                               {"2", "A usage error or an error result (with --hosts: no bridge runs for this home)."}},
                              {HOME_VARIABLE_ROW}));
    return [options](const CommandIo& io) { return list(*options, io); };
}

}  // namespace kiv::owl_cli
