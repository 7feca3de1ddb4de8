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
#include <functional>
#include <memory>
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

// The entries log_result gives, in its order, handed one at a time to `take` (which stops the reading
// by answering false), without holding them all: every agent's spool is read a page at a time, so
// that what is held is a page of each, whatever the history's length. The spools that could not be
// read (or read to their end) are named, as log_result names them; the errors are log_result's.
Result<std::vector<UnreadableSpool>> each_log_entry(const Home& home, const LogQuery& query,
                                                    const std::function<bool(const LogEntry&)>& take);

// A log that grows as messages arrive: `owl log --follow`. It follows every spool of the home (those
// of perches made later from their first message; a ring's temporary perch holds only the answer,
// shown with its question), or the one agent's, and is woken by the system when a spool's files
// change, looking again every two seconds all the same for a change it was not told of. Each message
// comes once, in the state it had when it was first seen: one that waited and is then handed over is
// not shown again. A ring's answer that comes later than its question comes when it does, after the
// question was shown. Not for use by two threads.
class LogFollower {
public:
    // Starts at the spools' ends: what they hold now is behind it, except that with `since` or
    // `limit` the query's matches so far are given by take_past(), as log_result gives them. `until`
    // holds for what comes too. The errors are log_result's; a spool of every agent's log that cannot
    // be read is named among take_past()'s unreadable, and followed from where it is once it can be.
    static Result<LogFollower> start(const Home& home, const LogQuery& query);
    static Result<LogFollower> start(const LogQuery& query);  // in the environment's home

    LogFollower(LogFollower&& other) noexcept;
    LogFollower& operator=(LogFollower&& other) noexcept;
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;
    ~LogFollower();

    // What the query matched before the start (nothing without `since` or `limit`); given once.
    LogOutcome take_past();

    // Waits until something the query matches has arrived and gives it, in the order log_result gives
    // entries, with the spools that could not be read as they were looked at (each named again only
    // after it was read in between); nothing once `should_stop` says so, which is asked at least
    // every 100 ms.
    LogOutcome next(const std::function<bool()>& should_stop);

private:
    struct State;
    explicit LogFollower(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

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
