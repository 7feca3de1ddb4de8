#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/log.h"
#include "owl_cli.h"

namespace kiv::owl_cli {
namespace {

struct LogArgs {
    std::optional<std::string> id;
    std::optional<std::string> from;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> grep;
    std::optional<std::size_t> limit;
    bool json = false;
};

int show_log(const LogArgs& args, const CommandIo& io) {
    if (args.id) {
        if (auto problem = id_argument_problem(io.home(), *args.id)) {
            io.err << "owl: " << *problem << "\n";
            return EXIT_ERROR;
        }
    }
    LogQuery query{.id = args.id, .from = args.from, .grep = args.grep, .limit = args.limit};
    if (auto span = set_log_span(io.home(), query, args.since, args.until); !span) {
        io.err << "owl: " << span.error().message << "\n";
        return EXIT_ERROR;
    }
    const auto outcome = log_result(io.home(), query);
    if (!outcome) {
        if (outcome.error().code == ErrorCode::NoPerch) {
            io.err << shown_safely(outcome.error().message) << "\n";
            return EXIT_NOT_DONE;
        }
        io.err << "owl: " << shown_safely(outcome.error().message) << "\n";
        return EXIT_ERROR;
    }
    for (const UnreadableSpool& spool : outcome->unreadable) {
        io.err << "owl: left out " << shown_safely(spool.id) << ", whose spool cannot be read: "
               << shown_safely(spool.error) << "\n";
    }
    if (outcome->entries.empty() && !args.json) io.err << "no messages\n";
    for (const LogEntry& entry : outcome->entries) {
        if (args.json) {
            if (!print_json(entry, io.out, io.err)) return EXIT_ERROR;
        } else {
            io.out << log_text(entry);
        }
    }
    io.out.flush();
    if (!io.out) {
        io.err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    return EXIT_DONE;
}

}  // namespace

CommandHandler define_log(CLI::App& command) {
    auto args = std::make_shared<LogArgs>();
    command.add_option("ID", args->id, "Id of the agent (default: every agent)");
    command.add_option("--from", args->from, "Only messages sent by the agent ID")->option_text("ID");
    command.add_option("--since", args->since, "Only messages from TIME on: a day (2026-12-17), a time (2026-12-17T09:30:00Z) or an age (15m, 2h, 7d)")->option_text("TIME");
    command.add_option("--until", args->until, "Only messages up to TIME, given as for --since")->option_text("TIME");
    command.add_option("--grep", args->grep, "Only messages whose text holds TEXT, in any case")->option_text("TEXT");
    command.add_option("--limit", args->limit, "Only the newest N messages (N at least 1)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    command.add_flag("--json", args->json, "Print each message as one JSON line");
    command.footer(help_notes(
        {"owl log", "owl log scout --since 2h", "owl log --from boss --grep deploy --json",
         "owl log scout --since 2026-12-17 --until 2026-12-17T12:00:00Z --limit 20"},
        {{"0", "Shown, oldest first (\"no messages\" on standard error when none match)."},
         {"1", "No perch named ID: said on standard error."},
         {"2", "A usage error (an invalid id or TIME), a spool that cannot be read, or standard output that could "
               "not be written."}},
        {{"KIV_HISTORY_DAYS",
          "How many days an agent's listener (or owl inbox) keeps what the agent received: 30 when unset; 0 keeps "
          "nothing handed straight over, and forgets the rest within the hour."},
         HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return show_log(*args, io); };
}

}  // namespace kiv::owl_cli
