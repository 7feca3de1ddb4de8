#pragma once

// The history of what agents received: every message an agent took from its spool stays there,
// marked delivered, and every message handed to it straight from a TCP connection is written beside
// them before its sender is answered, for as long as the history's retention says. A ring's question
// is shown under its asker's own id, and the answer it got right after it (an answer is never matched
// by the query on its own: it comes with its question). The retention is set in whole days by the
// variable KIV_HISTORY_DAYS of the agent's listener (or of `owl inbox` for an agent that only reads
// its inbox): 30 when it is unset (kiv/listen.h, history_retention). Messages still waiting are
// never forgotten, and a message whose lifetime ran out undelivered stays as it always has.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

struct LogQuery {
    std::optional<std::string> id = std::nullopt;    // one agent; every agent when absent
    std::optional<std::string> from = std::nullopt;  // only what this sender sent
    std::optional<std::int64_t> since = std::nullopt;  // Unix seconds, inclusive
    std::optional<std::int64_t> until = std::nullopt;  // Unix seconds, inclusive
    // Only bodies that hold this text, letters A to Z in either case (other letters as written).
    std::optional<std::string> grep = std::nullopt;
    std::optional<std::size_t> limit = std::nullopt;  // only the newest so many
};

// A spool the log could not read, left out of a log over every agent.
struct UnreadableSpool {
    std::string id;
    std::string error;
};

struct LogOutcome {
    // Each agent's messages in the order they arrived, whichever way they came (a ring's answer right
    // after its question); the agents' merged in time, at the same second by agent.
    std::vector<LogEntry> entries;
    std::vector<UnreadableSpool> unreadable;
};

// The messages the query asks for. The errors: InvalidInput for an id that is no single path
// component, NoPerch ("no perch named scout") for an agent without a perch, Storage when the one
// agent's spool cannot be read. No perch and no spool is created, and no message changed (a spool
// made by an older version gains its missing columns, as every open of a spool does).
Result<LogOutcome> log_result(const Home& home, const LogQuery& query);
Result<LogOutcome> log_result(const LogQuery& query);

// A time as `owl log --since` and `--until` take it, in Unix seconds: a day ("2026-12-17", its
// start in UTC), a time in UTC or with its offset ("2026-12-17T09:30:00Z", "2026-12-17T10:30+01:00";
// seconds may be left out, a space may stand for the T), or an age counted back from `now` ("90s",
// "15m", "2h", "7d", "2w"). Anything else is InvalidInput.
Result<std::int64_t> parse_log_time(std::string_view text, std::int64_t now);

// Sets the query's span from times as a person writes them (parse_log_time, ages counted back from
// now); the InvalidInput error names the time that is none.
Result<void> set_log_span(const Home& home, LogQuery& query, const std::optional<std::string>& since, const std::optional<std::string>& until);
Result<void> set_log_span(LogQuery& query, const std::optional<std::string>& since,
                          const std::optional<std::string>& until);

}  // namespace kiv
