#pragma once

// The spool: a SQLite database, "spool.db", in each perch, where messages wait until the agent of
// the perch takes them. Every operation opens its own connection and closes it before returning.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_access.h"
#include "store/sqlite.h"

namespace kiv {

inline constexpr std::string_view SPOOL_SCHEMA =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// What open_spool runs after SPOOL_SCHEMA, for spools made before these columns existed: each fails
// with "duplicate column name" where its column is there already, which is the normal case.
inline constexpr std::string_view SPOOL_MIGRATIONS[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

struct SpoolStats {
    std::int64_t message_count;
    std::int64_t body_length;  // SQLite's LENGTH of every body: characters, not bytes
    std::int64_t parked = 0;   // waiting messages parked after their failed hand-overs (store/parked.h)
};

// Creates the perch directory when missing, opens perch / "spool.db" (WAL, busy timeout), creates
// the table and adds the delivered and deferred columns to spools made before they existed.
DbResult<Database> open_spool(const std::filesystem::path& perch);

// Appends a message stamped with the current time, then (re)writes the perch's ".has-messages"
// marker; a marker that cannot be written does not undo the insert.
DbResult<void> insert_message(const std::filesystem::path& perch, std::string_view from_id, std::string_view body);
// The same, stamped with `now` (whole seconds since the Unix epoch).
DbResult<void> insert_message(const std::filesystem::path& perch, std::string_view from_id, std::string_view body,
                              std::int64_t now);

// The readers below open the spool of a perch directory that exists (creating "spool.db" in it when
// missing) and never create the perch itself: a perch that does not exist is an error.

// The rows pending_count counts, as an SQL condition with `now` bound as ?1: for readers that count
// or read pending messages with more beside.
inline constexpr std::string_view PENDING_CONDITION =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// Messages not yet delivered whose lifetime has not run out at `now` (a lifetime of 0 or less never
// runs out; one ending exactly at `now` still counts).
DbResult<std::int64_t> pending_count(const std::filesystem::path& perch);

// The one number a query of one row gives (a count, a sum), with `parameter` bound as ?1 when given.
DbResult<std::int64_t> single_count(Database& db, std::string_view sql, std::optional<std::int64_t> parameter = std::nullopt);
DbResult<std::int64_t> pending_count_at(const std::filesystem::path& perch, std::int64_t now);

// Count and total body length of every message, delivered or not, and how many of the waiting ones
// are parked.
DbResult<SpoolStats> spool_stats(const std::filesystem::path& perch);

// One message waiting in a spool, as its agent takes it.
struct SpoolMessage {
    std::int64_t id;
    std::string from_id;  // as the sender named itself; may be empty
    std::string body;
    std::int64_t created_at;
    std::int64_t deferred = 0;  // how many hand-overs of it have failed (see spool_claims.h)
};

// The error message of a reader given a perch directory that does not exist.
inline constexpr std::string_view NO_PERCH_DIRECTORY = "no perch directory";

// The spool of a perch directory that exists, with a transaction of `kind` begun for the caller's
// statements (a writer ends it with commit()). A perch that does not exist is the error "no perch
// directory"; it is never created.
DbResult<Database> open_existing_spool(const std::filesystem::path& perch, Transaction kind,
                                      std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);

// The pending messages (exactly those pending_count counts) in order of arrival, at most `limit` of
// them. Texts that are not valid UTF-8 (written by some other program) come with U+FFFD in place
// of the bad bytes.
DbResult<std::vector<SpoolMessage>> pending_messages(const std::filesystem::path& perch,
                                                     std::optional<std::size_t> limit = std::nullopt);

// The pending messages as pending_messages lists them, without their bodies: an agent with many large
// messages waiting reads one body at a time.
struct PendingEntry {
    std::int64_t id;
    std::int64_t deferred;
    std::string from_id;
};
DbResult<std::vector<PendingEntry>> pending_entries(const std::filesystem::path& perch);
// The same within a transaction already open on the spool, those pending at `now`.
DbResult<std::vector<PendingEntry>> pending_entries_in(Database& db, std::int64_t now);

// One message by its id, whatever its state, within a transaction open on the spool; absent when
// there is no such row.
DbResult<std::optional<SpoolMessage>> message_by_id_in(Database& db, std::int64_t id);

// The id of the newest message, delivered or not; absent in an empty spool. A new message always has
// a larger id (the column is AUTOINCREMENT), so a larger newest id means news.
DbResult<std::optional<std::int64_t>> newest_message_id(const std::filesystem::path& perch);

// How a spool's files stand, seen from outside without opening the database: the size and time of
// "spool.db", "spool.db-wal" and the ".has-messages" marker. A commit by any writer changes them (it
// writes the WAL, or the database file in another journal mode), though one that comes within a tick
// of the file system's clock of the last look may leave them as they were then, when it writes no
// file longer; a reader's connection changes them at most once (the last to close writes back what
// the WAL held). Looking never creates a file.
struct SpoolStamp {
    std::array<std::optional<FileStamp>, 3> files{};
    std::optional<std::int64_t> written;  // the latest of their times (platform/file_access.h)
    bool operator==(const SpoolStamp&) const = default;
};
SpoolStamp spool_stamp(const std::filesystem::path& perch);

// Marks one message as delivered (delivered = 1); no other column changes. An id without a row
// succeeds: the message was taken already.
DbResult<void> mark_delivered(const std::filesystem::path& perch, std::int64_t id);

}  // namespace kiv
