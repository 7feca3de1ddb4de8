#include "store/history.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/text.h"
#include "store/files.h"
#include "store/spool.h"

namespace kiv {
namespace {

constexpr std::string_view kInsert = "INSERT INTO history (from_id, body, created_at) VALUES (?1, ?2, ?3)";

DbResult<bool> any_row(Database& db, std::string_view sql, std::int64_t parameter) {
    auto query = db.prepare(sql);
    if (!query) return std::unexpected(query.error());
    if (auto bound = query->bind_int64(1, parameter); !bound) return std::unexpected(bound.error());
    return query->step();
}

DbResult<std::int64_t> delete_rows(Database& db, std::string_view sql, std::int64_t parameter) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_int64(1, parameter); !bound) return std::unexpected(bound.error());
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    return db.changes();
}

constexpr std::string_view kOldDelivered = "SELECT 1 FROM messages WHERE delivered > 0 AND created_at < ?1 LIMIT 1";
constexpr std::string_view kOldHistory = "SELECT 1 FROM history WHERE created_at < ?1 LIMIT 1";

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

DbResult<void> store_history(const std::filesystem::path& perch, std::span<const KeptMessage> messages,
                             std::chrono::milliseconds busy_timeout) {
    if (messages.empty()) return {};
    auto db = open_existing_spool(perch, Transaction::Write, busy_timeout);
    if (!db) return std::unexpected(db.error());
    // The table is made by the first message that needs it; preparing tells whether it is there.
    auto insert = db->prepare(kInsert);
    if (!insert) {
        if (auto made = db->exec(std::string(HISTORY_SCHEMA)); !made) return made;
        insert = db->prepare(kInsert);
        if (!insert) return std::unexpected(insert.error());
    }
    for (const KeptMessage& message : messages) {
        for (auto bound : {insert->bind_text(1, message.from_id), insert->bind_text_in_place(2, message.body),
                           insert->bind_int64(3, message.received_at)}) {
            if (!bound) return bound;
        }
        if (auto done = insert->run(); !done) return done;
        insert->reset();
    }
    return db->commit();
}

DbResult<std::int64_t> forget_history_before(const std::filesystem::path& perch, std::int64_t cutoff) {
    bool with_history = false;
    {
        // A look first: most of the time there is nothing to forget, and the write lock held up
        // every sender meanwhile.
        auto db = open_existing_spool(perch, Transaction::Read);
        if (!db) return std::unexpected(db.error());
        auto table = db->has_table("history");
        if (!table) return std::unexpected(table.error());
        with_history = *table;
        auto delivered = any_row(*db, kOldDelivered, cutoff);
        if (!delivered) return std::unexpected(delivered.error());
        bool any = *delivered;
        if (!any && with_history) {
            auto kept = any_row(*db, kOldHistory, cutoff);
            if (!kept) return std::unexpected(kept.error());
            any = *kept;
        }
        if (!any) return 0;
    }
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    // Only what was delivered: a message that waits (or is being handed over, claimed) stays, and so
    // does one whose lifetime ran out undelivered, as it always has.
    auto forgotten = delete_rows(*db, "DELETE FROM messages WHERE delivered > 0 AND created_at < ?1", cutoff);
    if (!forgotten) return forgotten;
    std::int64_t count = *forgotten;
    if (with_history) {
        auto kept = delete_rows(*db, "DELETE FROM history WHERE created_at < ?1", cutoff);
        if (!kept) return kept;
        count += *kept;
    }
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    return count;
}

DbResult<std::vector<HistoryRow>> read_history(const std::filesystem::path& perch, const HistoryFilter& filter) {
    std::vector<HistoryRow> rows;
    // A reader creates nothing: a perch whose spool was never made has received nothing.
    if (!path_exists(perch / "spool.db")) return rows;
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    auto table = db->has_table("history");
    if (!table) return std::unexpected(table.error());

    auto failures = db->has_table("hand_over_failures");
    if (!failures) return std::unexpected(failures.error());

    // The statement is made of fixed pieces only; every value the caller gives is bound.
    std::string sql =
        "SELECT created_at, from_id, body, over_tcp, waiting, failures, reason FROM ("
        "SELECT COALESCE(CAST(created_at AS INTEGER), 0) AS created_at, CAST(from_id AS TEXT) AS from_id, "
        "CAST(body AS TEXT) AS body, delivered = 2 AS over_tcp, delivered <= 0 AS waiting, "
        "CASE WHEN delivered = 0 THEN deferred ELSE 0 END AS failures, ";
    sql += *failures ? "(SELECT CAST(reason AS TEXT) FROM hand_over_failures WHERE message_id = messages.id)" : "NULL";
    sql += " AS reason, id FROM messages";
    if (*table) {
        sql += " UNION ALL SELECT created_at, CAST(from_id AS TEXT), CAST(body AS TEXT), 1, 0, 0, NULL, id FROM history";
    }
    sql += ") WHERE 1";
    if (filter.from_id) sql += " AND from_id = ?1";
    if (filter.since) sql += " AND created_at >= ?2";
    if (filter.until) sql += " AND created_at <= ?3";
    if (filter.grep) sql += " AND instr(lower(body), ?4) > 0";
    sql += " ORDER BY created_at DESC, over_tcp DESC, id DESC LIMIT ?5";
    auto query = db->prepare(sql);
    if (!query) return std::unexpected(query.error());
    if (filter.from_id) {
        if (auto bound = query->bind_text(1, *filter.from_id); !bound) return std::unexpected(bound.error());
    }
    if (filter.since) {
        if (auto bound = query->bind_int64(2, *filter.since); !bound) return std::unexpected(bound.error());
    }
    if (filter.until) {
        if (auto bound = query->bind_int64(3, *filter.until); !bound) return std::unexpected(bound.error());
    }
    if (filter.grep) {
        if (auto bound = query->bind_text(4, ascii_lower(*filter.grep)); !bound) return std::unexpected(bound.error());
    }
    // A negative limit means none in SQLite.
    const auto most = filter.newest ? static_cast<std::int64_t>(std::min<std::size_t>(*filter.newest, INT64_MAX))
                                    : std::int64_t{-1};
    if (auto bound = query->bind_int64(5, most); !bound) return std::unexpected(bound.error());
    for (;;) {
        auto row = query->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        rows.push_back(HistoryRow{
            .time = query->column_int64(0).value_or(0),
            .from_id = into_valid_utf8(query->column_text(1).value_or("")),
            .body = into_valid_utf8(query->column_text(2).value_or("")),
            .over_tcp = query->column_int64(3).value_or(0) != 0,
            .waiting = query->column_int64(4).value_or(0) != 0,
            .failures = query->column_int64(5).value_or(0),
            .failure = into_valid_utf8(query->column_text(6).value_or("")),
        });
    }
    std::ranges::reverse(rows);
    return rows;
}

}  // namespace kiv
