/*
 * Tracks messages whose hand-over keeps failing, inside the perch's spool database. Whether a
 * message is parked follows from its `deferred` count in the messages table alone;
 * hand_over_failures only adds the reason and time. Each public function opens the spool for
 * itself in a read or write transaction, and the writers commit as their last database step, so an
 * early error return skips the commit.
 */
#include "store/parked.h"

#include <optional>
#include <string>

#include "platform/file_access.h"
#include "store/spool.h"
#include "store/spool_claims.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

// Runs a statement that returns no rows. With `text` the SQL must have three parameters: ?1 the
// number, ?2 the text, ?3 the current time. Without it only ?1 is bound, and that need not be a
// message id: unpark_messages passes the attempt limit.
DbResult<void> run_bound(Database& db, std::string_view sql, std::int64_t id, std::optional<std::string_view> text = {}) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_int64(1, id); !bound) return bound;
    if (text) {
        if (auto bound = statement->bind_text(2, *text); !bound) return bound;
        if (auto bound = statement->bind_int64(3, unix_now()); !bound) return bound;
    }
    return statement->run();
}

}  // namespace

DbResult<void> note_hand_over_failure(const std::filesystem::path& perch, std::int64_t id, std::string_view reason) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    // A spool may not have this table yet, and both statements below need it.
    if (auto made = db->exec(std::string(HAND_OVER_FAILURES_SCHEMA)); !made) return made;
    // The clean-up comes before the insert, so the new note is kept by this call whatever the
    // state of its message; a later call removes it once the message is delivered or gone.
    if (auto cleared = db->exec("DELETE FROM hand_over_failures WHERE message_id NOT IN "
                                "(SELECT id FROM messages WHERE delivered <= 0)");
        !cleared) {
        return cleared;
    }
    // message_id is the primary key, so a second failure of the same message replaces the reason
    // and time instead of failing on a duplicate.
    if (auto kept = run_bound(*db, "INSERT OR REPLACE INTO hand_over_failures (message_id, reason, failed_at) VALUES (?1, ?2, ?3)",
                              id, reason);
        !kept) {
        return kept;
    }
    return db->commit();
}

DbResult<WaitingCounts> waiting_counts(const std::filesystem::path& perch, std::int64_t now) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    // One statement, so both figures come from the same snapshot of the spool.
    auto statement =
        db->prepare("SELECT COUNT(*), COALESCE(SUM(deferred >= ?2), 0) FROM messages WHERE " + std::string(PENDING_CONDITION));
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_int64(1, now); !bound) return std::unexpected(bound.error());
    // In SQLite a comparison yields 0 or 1, so the sum counts the parked rows: with a limit of 3,
    // deferred values 0, 2, 3 and 4 give pending 4 and parked 2. SUM over no rows is NULL, which
    // COALESCE turns into 0.
    if (auto bound = statement->bind_int64(2, MAX_HAND_OVER_ATTEMPTS); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is an
    // error and not a count of zero.
    if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "query returned no rows", ""});
    auto pending = statement->column_int64(0);
    if (!pending) return std::unexpected(pending.error());
    auto parked = statement->column_int64(1);
    if (!parked) return std::unexpected(parked.error());
    return WaitingCounts{*pending, *parked};
}

DbResult<std::vector<std::int64_t>> parked_ids(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    auto query = db->prepare("SELECT id FROM messages WHERE delivered = 0 AND deferred >= ?1 ORDER BY id");
    if (!query) return std::unexpected(query.error());
    if (auto bound = query->bind_int64(1, MAX_HAND_OVER_ATTEMPTS); !bound) return std::unexpected(bound.error());
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = query->step();
        if (!row) return std::unexpected(row.error());
        // The end of the rows is the normal way out; with nothing parked the result is an empty
        // list, not an error.
        if (!*row) return ids;
        auto id = query->column_int64(0);
        if (!id) return std::unexpected(id.error());
        ids.push_back(*id);
    }
}

DbResult<std::int64_t> unpark_messages(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    if (auto unparked = run_bound(*db, "UPDATE messages SET deferred = 0 WHERE delivered = 0 AND deferred >= ?1",
                                  MAX_HAND_OVER_ATTEMPTS);
        !unparked) {
        return std::unexpected(unparked.error());
    }
    // Read before the DELETE below, which would replace the count with its own.
    const std::int64_t count = db->changes();
    auto table = db->has_table("hand_over_failures");
    if (!table) return std::unexpected(table.error());
    if (*table) {
        // This relies on the UPDATE having run: messages just reset to 0 lose their notes, while
        // those that failed fewer times than the limit keep theirs.
        if (auto cleared = db->exec("DELETE FROM hand_over_failures WHERE message_id NOT IN "
                                    "(SELECT id FROM messages WHERE delivered <= 0 AND deferred > 0)");
            !cleared) {
            return std::unexpected(cleared.error());
        }
    }
    // The commit precedes the marker, so a listener woken by it finds the counts already reset.
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    // The listener looks again when the marker is written; one that cannot be written is found at
    // the listener's next look all the same.
    if (count > 0) (void)create_empty_file(perch / ".has-messages");
    return count;
}

}  // namespace kiv
