#include <algorithm>
#include <chrono>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/list.h"
#include "owl_cli.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace kiv::owl_cli {
namespace {

struct ListOptions {
    bool online_only = false;
    bool live_only = false;
    bool include_psyches = false;
    bool json = false;
    std::optional<std::string> group;  // only its members
    bool hosts = false;                // the agents of the other machines too
    bool watch = false;                // again at every change, until interrupted
};

// The outcome the options ask for; the error is said, and its exit status returned.
std::expected<ListOutcome, int> listed(const ListOptions& options, const CommandIo& io) {
    ListOutcome outcome = list_result(io.home(), options.online_only, options.live_only, options.include_psyches);
    if (options.group) keep_group_members(outcome, *options.group);
    if (options.hosts) {
        auto hosts = list_hosts(io.home());
        if (!hosts) {
            io.err << "owl: " << shown_safely(hosts.error().message) << "\n";
            return std::unexpected(EXIT_ERROR);
        }
        outcome.hosts = std::move(*hosts);
    }
    return outcome;
}

// The tables of an outcome, and the remarks that there is nothing to show in them.
struct Tables {
    std::string text;
    std::vector<std::string> remarks;
};

Tables tables_of(const ListOutcome& outcome) {
    Tables tables;
    // The tables are the data; that there is nothing to show is a remark.
    const std::string agents = agents_table(outcome);
    if (agents.empty()) tables.remarks.emplace_back("no agents");
    tables.text = agents;
    if (outcome.hosts) {
        const std::string hosts = hosts_table(*outcome.hosts);
        if (hosts.empty()) tables.remarks.emplace_back("no hosts");
        tables.text += (agents.empty() || hosts.empty() ? "" : "\n") + hosts;
    }
    return tables;
}

int list(const ListOptions& options, const CommandIo& io) {
    const auto outcome = listed(options, io);
    if (!outcome) return outcome.error();
    if (options.json) return print_json(*outcome, io.out, io.err) ? EXIT_DONE : EXIT_ERROR;
    const Tables tables = tables_of(*outcome);
    for (const std::string& remark : tables.remarks) io.err << remark << "\n";
    io.out << tables.text;
    return EXIT_DONE;
}

// How often a watch looks again: a change shows within it, and at most this often.
constexpr std::chrono::milliseconds kWatchInterval{250};

// Shows the outcome again whenever it changes (an agent comes or goes, its state or its count of
// waiting messages moves) until interrupted: on a terminal the table is drawn over the last one; on
// a pipe each change is a table of its own after an empty line, or with --json one line.
int watch(const ListOptions& options, const CommandIo& io) {
    const bool redraw = !options.json && &io.out == &std::cout && stdout_is_terminal();
    InterruptWatch interrupt;
    std::optional<std::string> last;  // the JSON of what was shown last, to tell a change
    std::size_t drawn_lines = 0;
    while (!interrupt.requested()) {
        const auto outcome = listed(options, io);
        if (!outcome) return outcome.error();
        const JsonText now = render_json(*outcome);
        if (!now) {
            io.err << "owl: " << now.error().message << "\n";
            return EXIT_ERROR;
        }
        if (*now != last) {
            if (options.json) {
                io.out << *now << "\n";
            } else {
                const Tables tables = tables_of(*outcome);
                std::string shown = tables.text;
                // In place, the remarks are part of what is drawn over; on a pipe they stay remarks.
                for (const std::string& remark : tables.remarks) {
                    if (redraw) {
                        shown += remark + "\n";
                    } else {
                        io.err << remark << "\n";
                    }
                }
                if (redraw && drawn_lines > 0) {
                    io.out << "\x1b[" << drawn_lines << "F\x1b[J";  // up to the last table's first line, and clear
                } else if (last) {
                    io.out << "\n";
                }
                io.out << shown;
                drawn_lines = static_cast<std::size_t>(std::ranges::count(shown, '\n'));
            }
            io.out.flush();
            if (!io.out) return EXIT_ERROR;  // nobody reads any more
            last = *now;
        }
        for (auto waited = std::chrono::milliseconds(0); waited < kWatchInterval && !interrupt.requested();
             waited += std::chrono::milliseconds(50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    interrupt.released();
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
    command.add_flag("--watch", options->watch,
                     "Show the list again whenever it changes, until interrupted (on a terminal, in place; with --json, "
                     "one line per change)");
    command.footer(help_notes({"owl list", "owl list --online-only --json", "owl list --group reviewers", "owl list --hosts",
                               "owl list --watch"},
                              {{"0", "Listed (\"no agents\" on standard error when there are none); with --watch, ended by "
                                     "Ctrl+C or SIGTERM."},
                               {"2", "A usage error or an error result (with --hosts: no bridge runs for this home)."}},
                              {HOME_VARIABLE_ROW}));
    return [options](const CommandIo& io) { return options->watch ? watch(*options, io) : list(*options, io); };
}

}  // namespace kiv::owl_cli
