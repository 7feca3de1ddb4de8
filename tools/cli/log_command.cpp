#include <cstddef>
#include <expected>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/log.h"
#include "owl_cli.h"
#include "platform/interrupt.h"
#include "platform/output.h"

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
    bool follow = false;  // then what arrives, until interrupted
};

// The error of an operation said, and its exit status.
int said(const Error& error, const CommandIo& io) {
    if (error.code == ErrorCode::NoPerch) {
        io.err << shown_safely(error.message) << "\n";
        return EXIT_NOT_DONE;
    }
    io.err << "owl: " << shown_safely(error.message) << "\n";
    return EXIT_ERROR;
}

// Adds an entry as it is printed, a line or a JSON line, to `text`; the error says why it cannot be.
std::expected<void, std::string> add_printed(std::string& text, const LogEntry& entry, bool json) {
    if (!json) {
        text += log_text(entry);
        return {};
    }
    const JsonText line = render_json(entry);
    if (!line) return std::unexpected(line.error().message);
    text += *line;
    text += '\n';
    return {};
}

// The entries as they are printed: a line each, or a JSON line each; the error says why one cannot be.
std::expected<std::string, std::string> printed(const std::vector<LogEntry>& entries, bool json) {
    std::string text;
    for (const LogEntry& entry : entries) {
        if (auto added = add_printed(text, entry, json); !added) return std::unexpected(std::move(added.error()));
    }
    return text;
}

int show_log(const LogArgs& args, const CommandIo& io, const LogQuery& query) {
    // Printed as it is read, a few lines at a time: a long history is never held whole.
    constexpr std::size_t kWriteAt = 64 * 1024;
    std::string text;
    std::optional<std::string> unprintable;
    bool any = false;
    bool written = true;
    const auto write = [&] {
        io.out << text;
        text.clear();
        written = written && static_cast<bool>(io.out.flush());
        return written;
    };
    const auto unreadable = each_log_entry(io.home(), query, [&](const LogEntry& entry) {
        any = true;
        if (auto added = add_printed(text, entry, args.json); !added) {
            unprintable = std::move(added.error());
            return false;
        }
        return text.size() < kWriteAt || write();
    });
    if (!unreadable) return said(unreadable.error(), io);
    for (const UnreadableSpool& spool : *unreadable) {
        io.err << "owl: left out " << shown_safely(spool.id) << ", whose spool cannot be read: "
               << shown_safely(spool.error) << "\n";
    }
    if (unprintable) {
        io.err << "owl: " << *unprintable << "\n";
        return EXIT_ERROR;
    }
    if (!any && !args.json) io.err << "no messages\n";
    if (!write() || !io.out) {
        io.err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    return EXIT_DONE;
}

// Standard output itself is written so that a reader that takes nothing cannot keep an interrupted
// follow from ending; any other stream (a test's) as a stream.
OutputResult write_out(const CommandIo& io, std::string_view text, const std::function<bool()>& give_up) {
    if (&io.out == &std::cout) return write_standard_output(text, give_up);
    io.out << text;
    io.out.flush();
    return io.out ? OutputResult::Written : OutputResult::Failed;
}

// Prints what the query matched so far when it asks for that (--since, --limit), then what arrives,
// until interrupted or its reader has gone, which is its normal end too (`owl log --follow | head`).
int follow_log(const LogArgs& args, const CommandIo& io, const LogQuery& query) {
    InterruptWatch interrupt;  // also: a write to a reader that went fails instead of ending owl
    const auto stop = [&] { return interrupt.requested(); };
    auto follower = LogFollower::start(io.home(), query);
    if (!follower) {
        interrupt.released();
        return said(follower.error(), io);
    }
    // The exit status once printing has ended the follow.
    const auto print = [&](const LogOutcome& outcome, bool past) -> std::optional<int> {
        for (const UnreadableSpool& spool : outcome.unreadable) {
            if (past) {
                io.err << "owl: left out " << shown_safely(spool.id) << " for now, whose spool cannot be read: "
                       << shown_safely(spool.error) << "\n";
            } else {
                io.err << "owl: cannot read the spool of " << shown_safely(spool.id)
                       << " (read again when it changes): " << shown_safely(spool.error) << "\n";
            }
        }
        const auto text = printed(outcome.entries, args.json);
        if (!text) {
            io.err << "owl: " << text.error() << "\n";
            return EXIT_ERROR;
        }
        if (text->empty()) return std::nullopt;
        // Interrupted while the reader took nothing, or the reader gone: either way the follow is over.
        if (write_out(io, *text, stop) != OutputResult::Written) return EXIT_DONE;
        return std::nullopt;
    };
    std::optional<int> ended = print(follower->take_past(), true);
    if (!ended) {
        io.err << "following the log of " << (args.id ? shown_safely(*args.id) : std::string("every agent")) << "\n";
        io.err.flush();
    }
    while (!ended && !interrupt.requested()) ended = print(follower->next(stop), false);
    interrupt.released();
    return ended.value_or(EXIT_DONE);
}

int log_command(const LogArgs& args, const CommandIo& io) {
    if (args.id) {
        if (auto problem = id_argument_problem(io.home(), *args.id)) {
            io.err << "owl: " << *problem << "\n";
            return EXIT_ERROR;
        }
    }
    if (args.follow && args.until) {
        io.err << "owl: --follow shows what arrives from now on; --until cannot be given with it\n";
        return EXIT_ERROR;
    }
    LogQuery query{.id = args.id, .from = args.from, .grep = args.grep, .limit = args.limit};
    if (auto span = set_log_span(io.home(), query, args.since, args.until); !span) {
        io.err << "owl: " << span.error().message << "\n";
        return EXIT_ERROR;
    }
    return args.follow ? follow_log(args, io, query) : show_log(args, io, query);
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
    command.add_flag("--follow", args->follow,
                     "Then print each message as it arrives, perches made later included, until interrupted "
                     "(of what came before, only what --since or --limit asks for)");
    command.footer(help_notes(
        {"owl log", "owl log scout --since 2h", "owl log --from boss --grep deploy --json",
         "owl log scout --since 2026-12-17 --until 2026-12-17T12:00:00Z --limit 20", "owl log --follow",
         "owl log scout --follow --since 1h --json"},
        {{"0", "Shown, oldest first (\"no messages\" on standard error when none match); with --follow, ended by "
               "Ctrl+C or SIGTERM, or by its reader closing standard output."},
         {"1", "No perch named ID: said on standard error."},
         {"2", "A usage error (an invalid id or TIME, --until with --follow), a spool that cannot be read, or "
               "standard output that could not be written."}},
        {{"KIV_HISTORY_DAYS",
          "How many days an agent's listener (or owl inbox) keeps what the agent received: 30 when unset; 0 keeps "
          "nothing handed straight over, and forgets the rest within the hour."},
         HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return log_command(*args, io); };
}

}  // namespace kiv::owl_cli
