/*
 * Replays the SQLite work of the commands with no state kept between calls: every call opens its
 * own connection and closes it, so a timed call carries the full cost of both. The three spool
 * functions share one opening routine, and the two that read also share a helper for single-value
 * queries. The registry lookup opens its own database, with another schema and no migrations. A
 * failed open throws, while the results of the statements after it are dropped.
 */
#include "sqlite_baseline.h"

#include <sqlite3.h>

#include <ctime>
#include <stdexcept>
#include <string>

#include "platform/path_text.h"
#include "store/registry.h"
#include "store/spool.h"

namespace kiv::bench {
namespace {

// The caller owns the returned connection and must close it. SQLite creates a missing spool.db but
// not its directory, so the perch must already exist.
sqlite3* open_with_setup(const std::filesystem::path& perch) {
    sqlite3* db = nullptr;
    const std::string file = path_for_c_library(perch / "spool.db").value();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        throw std::runtime_error("baseline open failed");
    }
    // Set before the first statement, so that the ones below can wait up to 5 seconds for a lock.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
    sqlite3_exec(db, std::string(SPOOL_SCHEMA).c_str(), nullptr, nullptr, nullptr);
    // SQLite has no "add column if missing": where the column exists the statement fails, and the
    // dropped result lets the setup go on.
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    return db;
}

// Gives the first column of the first row, or 0 when no row comes. Pass bind_now only for SQL that
// has a ?1, which receives the current time in seconds.
long long single_value(sqlite3* db, const char* sql, bool bind_now) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (bind_now) sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
    long long value = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

}  // namespace

void baseline_pending_count(const std::filesystem::path& perch) {
    sqlite3* db = open_with_setup(perch);
    // A message created at 1000 with a ttl of 60 still counts at 1060 but not at 1061; a ttl of 0
    // never expires.
    single_value(db,
                 "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                 true);
    sqlite3_close(db);
}

void baseline_spool_stats(const std::filesystem::path& perch) {
    sqlite3* db = open_with_setup(perch);
    single_value(db, "SELECT COUNT(*) FROM messages", false);
    // SUM over no rows is NULL, which COALESCE turns into 0.
    single_value(db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages", false);
    sqlite3_close(db);
}

// Each call leaves one more row, so the spool grows as the benchmark iterates.
void baseline_insert(const std::filesystem::path& perch) {
    sqlite3* db = open_with_setup(perch);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                       -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, "boss", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "hello from the benchmark", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
    sqlite3_bind_int64(insert, 4, 0);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

void baseline_registry_lookup(const std::filesystem::path& owlery, const char* id) {
    sqlite3* db = nullptr;
    const std::string file = path_for_c_library(owlery / ".registry").value();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        throw std::runtime_error("baseline open failed");
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
    sqlite3_exec(db, std::string(REGISTRY_SCHEMA).c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &select, nullptr);
    sqlite3_bind_text(select, 1, id, -1, SQLITE_STATIC);
    sqlite3_step(select);
    sqlite3_finalize(select);
    sqlite3_close(db);
}

}  // namespace kiv::bench
