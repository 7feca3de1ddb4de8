#include "store/spool.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "kiv/errors.h"
#include "platform/error_text.h"
#include "platform/file_access.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/spool_claims.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

constexpr std::string_view kSchemaInPlace = "SELECT delivered, deferred FROM messages";
constexpr std::string_view kPendingCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

DbResult<void> ensure_perch_dir(const std::filesystem::path& perch) {
    if (path_exists(perch)) return {};
    const std::error_code error = create_private_directories(perch);
    if (error) return std::unexpected(DbError{SQLITE_CANTOPEN, error_text(error), path_display(perch)});
    return {};
}

// WAL mode, then the table and its migrations where they are not in place yet.
DbResult<void> settle_spool(Database& db) {
    if (auto settings = db.use_wal(); !settings) return settings;
    // A spool whose table has both later columns needs neither the schema statement nor the
    // migrations (each would do nothing); telling that costs one prepare, far less than running them.
    if (db.prepare(kSchemaInPlace)) return {};
    if (auto schema = db.exec(std::string(SPOOL_SCHEMA)); !schema) return schema;
    // On a spool that has the columns already these fail with "duplicate column name"; that is the
    // normal case, and a real failure shows up in the statements that follow. A busy one is told,
    // to be tried again.
    for (const std::string_view migration : SPOOL_MIGRATIONS) {
        if (auto added = db.exec(std::string(migration)); !added && (added.error().code & 0xFF) == SQLITE_BUSY) return added;
    }
    return {};
}

// The spool in a perch directory that exists, for statements to run in a transaction of `kind`.
DbResult<Database> open_spool_in_existing_dir(const std::filesystem::path& perch, Transaction kind,
                                              std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT) {
    return Database::open_in_transaction(perch / "spool.db", kind, kSchemaInPlace, settle_spool, busy_timeout);
}


// Best effort: the marker only hints the agent to look; the message is already stored.
void mark_has_messages(const std::filesystem::path& perch) {
    if (!path_exists(perch)) (void)create_private_directories(perch);
    (void)create_empty_file(perch / ".has-messages");
}

}  // namespace

DbResult<std::int64_t> single_count(Database& db, std::string_view sql, std::optional<std::int64_t> parameter) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (parameter) {
        if (auto bound = statement->bind_int64(1, *parameter); !bound) return std::unexpected(bound.error());
    }
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "query returned no rows", ""});
    return statement->column_int64(0);
}

// Reading a spool never creates a perch, which would make an agent that never existed look like one
// with a perch. SQLite creates no directory, so the open fails where the perch is missing; only then
// is the directory looked at, to say so.
DbResult<Database> open_existing_spool(const std::filesystem::path& perch, Transaction kind,
                                      std::chrono::milliseconds busy_timeout) {
    auto db = open_spool_in_existing_dir(perch, kind, busy_timeout);
    if (!db && (db.error().code & 0xFF) == SQLITE_CANTOPEN && !directory_exists(perch)) {
        return std::unexpected(DbError{SQLITE_CANTOPEN, std::string(NO_PERCH_DIRECTORY), path_display(perch)});
    }
    return db;
}

DbResult<Database> open_spool(const std::filesystem::path& perch) {
    if (auto made = ensure_perch_dir(perch); !made) return std::unexpected(made.error());
    auto db = Database::open(perch / "spool.db");
    if (!db) return db;
    if (auto settled = db->settle_waiting(settle_spool); !settled) return std::unexpected(settled.error());
    return db;
}

DbResult<void> insert_message(const std::filesystem::path& perch, std::string_view from_id, std::string_view body) {
    return insert_message(perch, from_id, body, unix_now());
}

DbResult<void> insert_message(const std::filesystem::path& perch, std::string_view from_id, std::string_view body,
                              std::int64_t now) {
    if (auto made = ensure_perch_dir(perch); !made) return std::unexpected(made.error());
    auto db = open_spool_in_existing_dir(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)");
    if (!insert) return std::unexpected(insert.error());
    for (auto bound : {insert->bind_text(1, from_id), insert->bind_text_in_place(2, body), insert->bind_int64(3, now),
                       insert->bind_int64(4, 0)}) {
        if (!bound) return bound;
    }
    if (auto done = insert->run(); !done) return done;
    if (auto stored = db->commit(); !stored) return stored;
    mark_has_messages(perch);
    return {};
}

DbResult<std::int64_t> pending_count(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    return single_count(*db, kPendingCount, unix_now());
}

DbResult<std::int64_t> pending_count_at(const std::filesystem::path& perch, std::int64_t now) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    return single_count(*db, kPendingCount, now);
}

DbResult<SpoolStats> spool_stats(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    // One statement, so both figures come from the same snapshot of the spool.
    auto statement = db->prepare(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(body)), 0), COALESCE(SUM(delivered = 0 AND deferred >= ?1), 0) FROM messages");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_int64(1, MAX_HAND_OVER_ATTEMPTS); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "query returned no rows", ""});
    auto count = statement->column_int64(0);
    if (!count) return std::unexpected(count.error());
    auto length = statement->column_int64(1);
    if (!length) return std::unexpected(length.error());
    auto parked = statement->column_int64(2);
    if (!parked) return std::unexpected(parked.error());
    return SpoolStats{*count, *length, *parked};
}

DbResult<std::vector<SpoolMessage>> pending_messages(const std::filesystem::path& perch,
                                                     std::optional<std::size_t> limit) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    // CAST and COALESCE read what another program may have stored in another type as text or 0,
    // rather than fail on the whole spool; the row order is the order of arrival.
    auto rows = db->prepare(
        "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), COALESCE(CAST(created_at AS INTEGER), 0), "
        "COALESCE(CAST(deferred AS INTEGER), 0) "
        "FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
        "ORDER BY id LIMIT ?2");
    if (!rows) return std::unexpected(rows.error());
    if (auto bound = rows->bind_int64(1, unix_now()); !bound) return std::unexpected(bound.error());
    // A negative limit means none in SQLite.
    const auto most = limit ? static_cast<std::int64_t>(std::min<std::size_t>(*limit, INT64_MAX)) : std::int64_t{-1};
    if (auto bound = rows->bind_int64(2, most); !bound) return std::unexpected(bound.error());
    std::vector<SpoolMessage> messages;
    for (;;) {
        auto row = rows->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = rows->column_int64(0);
        auto created_at = rows->column_int64(3);
        if (!id || !created_at) return std::unexpected(!id ? id.error() : created_at.error());
        messages.push_back(SpoolMessage{*id, into_valid_utf8(rows->column_text(1).value_or("")),
                                        into_valid_utf8(rows->column_text(2).value_or("")), *created_at,
                                        rows->column_int64(4).value_or(0)});
    }
    return messages;
}

DbResult<std::vector<PendingEntry>> pending_entries(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    return pending_entries_in(*db, unix_now());
}

DbResult<std::vector<PendingEntry>> pending_entries_in(Database& db, std::int64_t now) {
    auto rows = db.prepare(
        "SELECT id, COALESCE(CAST(deferred AS INTEGER), 0), CAST(from_id AS TEXT) FROM messages "
        "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id");
    if (!rows) return std::unexpected(rows.error());
    if (auto bound = rows->bind_int64(1, now); !bound) return std::unexpected(bound.error());
    std::vector<PendingEntry> entries;
    for (;;) {
        auto row = rows->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return entries;
        auto id = rows->column_int64(0);
        if (!id) return std::unexpected(id.error());
        auto from = rows->column_text(2);
        if (!from) return std::unexpected(from.error());
        entries.push_back({*id, rows->column_int64(1).value_or(0), std::move(*from)});
    }
}

DbResult<std::optional<SpoolMessage>> message_by_id_in(Database& db, std::int64_t id) {
    auto row = db.prepare(
        "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), COALESCE(CAST(created_at AS INTEGER), 0), "
        "COALESCE(CAST(deferred AS INTEGER), 0) FROM messages WHERE id = ?1");
    if (!row) return std::unexpected(row.error());
    if (auto bound = row->bind_int64(1, id); !bound) return std::unexpected(bound.error());
    auto found = row->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<SpoolMessage>();
    return std::optional<SpoolMessage>(SpoolMessage{id, into_valid_utf8(row->column_text(1).value_or("")),
                                                    into_valid_utf8(row->column_text(2).value_or("")),
                                                    row->column_int64(3).value_or(0), row->column_int64(4).value_or(0)});
}

DbResult<std::optional<std::int64_t>> newest_message_id(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    auto newest = db->prepare("SELECT MAX(id) FROM messages");
    if (!newest) return std::unexpected(newest.error());
    auto row = newest->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>();
    auto id = newest->column_int64(0);
    return id ? std::optional<std::int64_t>(*id) : std::nullopt;  // NULL: the table is empty
}

SpoolStamp spool_stamp(const std::filesystem::path& perch) {
    SpoolStamp stamp;
    std::size_t at = 0;
    for (const char* name : {"spool.db", "spool.db-wal", ".has-messages"}) {
        const auto file = file_stamp(perch / name);
        stamp.files[at++] = file;
        if (file && (!stamp.written || file->written > *stamp.written)) stamp.written = file->written;
    }
    return stamp;
}

DbResult<void> mark_delivered(const std::filesystem::path& perch, std::int64_t id) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    auto update = db->prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    if (auto bound = update->bind_int64(1, id); !bound) return bound;
    if (auto done = update->run(); !done) return done;
    return db->commit();
}

}  // namespace kiv
