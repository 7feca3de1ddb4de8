#pragma once

// What an agent has received, kept in its spool for the history's retention: the messages it took
// from the spool stay there, marked delivered, and those handed to it straight from a TCP connection
// are written beside them, into a table of their own ("history"), so that the messages table and
// what its readers count stay exactly as they were. Both kinds are forgotten once older than the
// retention; a message that still waits is never forgotten.
//
// One arrival order over both tables: a history row keeps the id of the newest messages row that
// had been committed when it arrived ("arrived_after"; ids of the messages table only grow), so that
// it sorts after every message stored before it and before every message stored after it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/outcomes.h"
#include "store/spool_connection.h"
#include "store/sqlite.h"

namespace kiv {

inline constexpr std::string_view HISTORY_SCHEMA =
    "CREATE TABLE IF NOT EXISTS history (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            arrived_after INTEGER\n"
    "        )";

// What a history table made before arrival marks gets, before each of its rows is given the mark its
// time tells.
inline constexpr std::string_view HISTORY_ARRIVAL_COLUMN = "ALTER TABLE history ADD COLUMN arrived_after INTEGER";

// Indexes that keep what counts the waiting messages, what forgets the old and what reads the newest
// from reading a long history row by row: by state (waiting 0, claimed below 0, delivered above), by
// time, and the history's by time and by its place in the arrival order (the log's newest first);
// forget_history_before makes those missing (the history's once there is one).
// Indexes only: the tables stay as they are, and a writer of another kind that knows nothing of them
// keeps them up to date all the same, since SQLite does.
inline constexpr std::string_view SPOOL_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_by_state ON messages (delivered)",
    "CREATE INDEX IF NOT EXISTS messages_by_time ON messages (created_at)",
};
inline constexpr std::string_view HISTORY_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS history_by_time ON history (created_at)",
    "CREATE INDEX IF NOT EXISTS history_by_arrival ON history (arrived_after)",
};

// The delivered values of the messages table: taken from the spool, or handed over straight from a
// connection (while its row was kept in the spool, claimed, for a hand-over that took long).
inline constexpr std::int64_t DELIVERED_FROM_SPOOL = 1;
inline constexpr std::int64_t DELIVERED_OVER_TCP = 2;

// The variable that sets the retention in whole days; 0 keeps nothing once delivered.
inline constexpr std::string_view HISTORY_DAYS_VARIABLE = "KIV_HISTORY_DAYS";
inline constexpr std::int64_t DEFAULT_HISTORY_DAYS = 30;
inline constexpr std::int64_t LONGEST_HISTORY_DAYS = 36500;

// A message handed straight from a connection, as the history keeps it.
struct KeptMessage {
    std::string_view from_id;
    std::string_view body;
    std::int64_t received_at;  // Unix seconds
    // Where it arrived among the spool's messages (HistoryWriter::arrival_mark); absent: as it is stored.
    std::optional<std::int64_t> arrived_after = std::nullopt;
};

// Writes messages handed straight from a connection into the history, in one transaction.
DbResult<void> store_history(const std::filesystem::path& perch, std::span<const KeptMessage> messages,
                             std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);

// Keeps what a listener hands straight over in its agent's history, on the listener's connection to
// its spool: each message is committed before its sender is answered, so nothing the agent was handed
// is missing from its history, whenever the listener ends.
class HistoryWriter {
public:
    explicit HistoryWriter(SpoolConnection& spool) : spool_(spool) {}

    // The arrival mark of a message arriving now: the newest messages row committed so far (0 in an
    // empty spool). Taken when the message arrives, before it is handed over.
    DbResult<std::int64_t> arrival_mark();
    // Commits one message to the history.
    DbResult<void> keep(const KeptMessage& message);

private:
    SpoolConnection& spool_;
    bool table_ready_ = false;  // the table is there in its latest form
};

// Forgets what was delivered before `cutoff` (Unix seconds), in both tables; returns how many
// messages went. The spool's write lock is taken only when there is something to forget, and for a
// bounded batch of rows at a time: senders store their messages between the batches.
DbResult<std::int64_t> forget_history_before(const std::filesystem::path& perch, std::int64_t cutoff);

// One message of an agent's history, as its spool keeps it.
struct HistoryRow {
    std::int64_t time;  // Unix seconds: when the spool took it, or when it arrived over TCP
    std::string from_id;
    std::string body;
    bool over_tcp;  // handed straight from a connection (of an answer: to the ring's temporary perch)
    bool waiting;   // still in the spool, not yet delivered (or being handed over)
    std::int64_t failures = 0;  // of a waiting message: its failed hand-overs (parked at MAX_HAND_OVER_ATTEMPTS)
    std::string failure = {};   // why its last hand-over failed, where that was kept
    RingPart ring = RingPart::None;
    // Of an answer: the asker it went to (from_id is then empty: the agent of the spool gave it).
    std::string answered_to = {};
    // Of a question: the ring's temporary id, which its exchange is kept under.
    std::string ring_id = {};
};

struct HistoryFilter {
    std::optional<std::string> from_id = std::nullopt;
    std::optional<std::int64_t> since = std::nullopt;  // inclusive
    std::optional<std::int64_t> until = std::nullopt;  // inclusive
    std::optional<std::string> grep = std::nullopt;    // in the body, letters A to Z in either case
    std::optional<std::size_t> newest = std::nullopt;  // only the newest so many
};

// The messages of one spool that pass the filter, in order of arrival (a history table older than the
// arrival marks gets them first, from the times it holds). A ring's question comes under its asker's
// id, with its answer, when one came, right after it: the filter chooses questions, never answers.
// A perch without a spool has none (nothing is created); a spool that cannot be read is an error.
DbResult<std::vector<HistoryRow>> read_history(const std::filesystem::path& perch, const HistoryFilter& filter);

// Where a reader that follows one spool's history stands: the newest row of each table it has read
// past (by their ids, which only grow; a message is read once, in the state it had then, whatever
// becomes of it after), and the ring questions it was given whose answers had not come.
struct HistoryCursor {
    std::int64_t message = 0;
    std::int64_t history = 0;
    std::vector<std::string> unanswered;  // the questions' temporary ids
};

// A cursor at the spool's end: what it holds now is behind it (none for a perch without a spool).
DbResult<HistoryCursor> history_end(const std::filesystem::path& perch);

// What came after the cursor and passes the filter, as read_history gives it, preceded by the
// answers that came meanwhile to questions read before; the cursor moves to the spool's end as it
// was read. A spool made anew since (its rows' ids below the cursor's, or no spool any more) is read
// from its start. The cursor stays where it was when the spool cannot be read.
DbResult<std::vector<HistoryRow>> read_history_after(const std::filesystem::path& perch, const HistoryFilter& filter,
                                                     HistoryCursor& cursor);

// A page of a reader that goes through the whole history a few rows at a time: the oldest rows past
// the cursor that pass the filter (at most `most`, and each question's answer with it), as
// read_history orders them; the cursor moves past them. Empty once the cursor is at the end. The
// filter's `newest` is not for pages.
DbResult<std::vector<HistoryRow>> read_history_page(const std::filesystem::path& perch, const HistoryFilter& filter,
                                                    HistoryCursor& cursor, std::size_t most);

}  // namespace kiv
