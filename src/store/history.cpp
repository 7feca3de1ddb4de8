#include "store/history.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "store/files.h"
#include "store/spool.h"

namespace kiv {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO history (from_id, body, created_at, arrived_after) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kNewestMessage = "SELECT COALESCE(MAX(id), 0) FROM messages";

DbResult<bool> any_row(Database& db, std::string_view sql, std::int64_t parameter) {
    auto query = db.prepare(sql);
    if (!query) return std::unexpected(query.error());
    if (auto bound = query->bind_int64(1, parameter); !bound) return std::unexpected(bound.error());
    return query->step();
}

DbResult<std::int64_t> delete_rows(Database& db, std::string_view sql, std::int64_t parameter,
                                   std::optional<std::int64_t> limit = std::nullopt) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_int64(1, parameter); !bound) return std::unexpected(bound.error());
    if (limit) {
        if (auto bound = statement->bind_int64(2, *limit); !bound) return std::unexpected(bound.error());
    }
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    return db.changes();
}

// What one transaction of forgetting deletes at most, of each table: a long history is forgotten in
// many short writes, between which senders store their messages, rather than in one that holds every
// sender up for as long as it takes.
constexpr std::int64_t kForgetBatch = 2000;

// One batch of each table's old rows (?1 the cutoff, ?2 the batch).
constexpr std::string_view kForgetDelivered =
    "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE +delivered > 0 AND created_at < ?1 LIMIT ?2)";
constexpr std::string_view kForgetHistory =
    "DELETE FROM history WHERE rowid IN (SELECT rowid FROM history WHERE created_at < ?1 LIMIT ?2)";
constexpr std::string_view kForgetExchanges =
    "DELETE FROM ring_exchanges WHERE rowid IN (SELECT rowid FROM ring_exchanges WHERE asked_at < ?1 LIMIT ?2)";

// "+delivered": the state's index is no help in finding the old among what was delivered (nearly every
// row of a long history); the time's index is.
constexpr std::string_view kOldDelivered = "SELECT 1 FROM messages WHERE +delivered > 0 AND created_at < ?1 LIMIT 1";
constexpr std::string_view kIndexesPresent =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
    "('messages_by_state', 'messages_by_time', 'history_by_time', 'history_by_arrival')";
constexpr std::string_view kOldHistory = "SELECT 1 FROM history WHERE created_at < ?1 LIMIT 1";
constexpr std::string_view kOldExchange = "SELECT 1 FROM ring_exchanges WHERE asked_at < ?1 LIMIT 1";

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

DbResult<std::int64_t> newest_message(Database& db) {
    auto query = db.prepare(kNewestMessage);
    if (!query) return std::unexpected(query.error());
    if (auto row = query->step(); !row) return std::unexpected(row.error());
    return query->column_int64(0);
}

// A history table made before arrival marks gets their column, and each of its rows the mark its
// time tells: the newest message stored by then, at the same second the spool's messages first (the
// order such a history was shown in). Message ids and times grow together, so one pass over each
// table does it.
DbResult<void> add_arrival_marks(Database& db) {
    if (auto added = db.exec(std::string(HISTORY_ARRIVAL_COLUMN)); !added) return added;
    std::vector<std::pair<std::int64_t, std::int64_t>> messages;  // id, time
    {
        auto query = db.prepare("SELECT id, COALESCE(CAST(created_at AS INTEGER), 0) FROM messages ORDER BY id");
        if (!query) return std::unexpected(query.error());
        for (;;) {
            auto row = query->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            messages.emplace_back(query->column_int64(0).value_or(0), query->column_int64(1).value_or(0));
        }
    }
    auto rows = db.prepare("SELECT id, created_at FROM history ORDER BY id");
    auto update = db.prepare("UPDATE history SET arrived_after = ?1 WHERE id = ?2");
    if (!rows) return std::unexpected(rows.error());
    if (!update) return std::unexpected(update.error());
    std::size_t next = 0;
    for (;;) {
        auto row = rows->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const std::int64_t time = rows->column_int64(1).value_or(0);
        while (next < messages.size() && messages[next].second <= time) ++next;
        for (auto bound : {update->bind_int64(1, next == 0 ? 0 : messages[next - 1].first),
                           update->bind_int64(2, rows->column_int64(0).value_or(0))}) {
            if (!bound) return bound;
        }
        if (auto done = update->run(); !done) return done;
        update->reset();
    }
    return {};
}

// In a write transaction: the history table, made when missing, with its arrival marks.
DbResult<void> ready_history_table(Database& db) {
    auto table = db.has_table("history");
    if (!table) return std::unexpected(table.error());
    if (!*table) return db.exec(std::string(HISTORY_SCHEMA));
    if (db.prepare("SELECT arrived_after FROM history LIMIT 0")) return {};
    return add_arrival_marks(db);
}

DbResult<void> insert_kept(Database& db, const KeptMessage& message) {
    std::int64_t mark = 0;
    if (message.arrived_after) {
        mark = *message.arrived_after;
    } else {
        auto newest = newest_message(db);
        if (!newest) return std::unexpected(newest.error());
        mark = *newest;
    }
    auto insert = db.prepare(kInsert);
    if (!insert) return std::unexpected(insert.error());
    for (auto bound : {insert->bind_text(1, message.from_id), insert->bind_text_in_place(2, message.body),
                       insert->bind_int64(3, message.received_at), insert->bind_int64(4, mark)}) {
        if (!bound) return bound;
    }
    return insert->run();
}

}  // namespace

DbResult<void> store_history(const std::filesystem::path& perch, std::span<const KeptMessage> messages,
                             std::chrono::milliseconds busy_timeout) {
    if (messages.empty()) return {};
    auto db = open_existing_spool(perch, Transaction::Write, busy_timeout);
    if (!db) return std::unexpected(db.error());
    if (auto ready = ready_history_table(*db); !ready) return ready;
    for (const KeptMessage& message : messages) {
        if (auto kept = insert_kept(*db, message); !kept) return kept;
    }
    return db->commit();
}

DbResult<std::int64_t> HistoryWriter::arrival_mark() {
    return spool_.run(Transaction::Read, [](Database& db) { return newest_message(db); });
}

DbResult<void> HistoryWriter::keep(const KeptMessage& message) {
    auto kept = spool_.run(Transaction::Write, [&](Database& db) -> DbResult<void> {
        if (!table_ready_) {
            if (auto ready = ready_history_table(db); !ready) return ready;
        }
        return insert_kept(db, message);
    });
    if (kept) table_ready_ = true;
    return kept;
}

DbResult<std::int64_t> forget_history_before(const std::filesystem::path& perch, std::int64_t cutoff) {
    bool with_history = false;
    bool indexed = false;
    bool with_exchanges = false;
    {
        // A look first: most of the time there is nothing to forget, and the write lock held up
        // every sender meanwhile.
        auto db = open_existing_spool(perch, Transaction::Read);
        if (!db) return std::unexpected(db.error());
        auto table = db->has_table("history");
        if (!table) return std::unexpected(table.error());
        with_history = *table;
        auto exchanges = db->has_table("ring_exchanges");
        if (!exchanges) return std::unexpected(exchanges.error());
        with_exchanges = *exchanges;
        const auto indexes = single_count(*db, kIndexesPresent);
        if (!indexes) return std::unexpected(indexes.error());
        indexed = *indexes == static_cast<std::int64_t>(std::size(SPOOL_INDEXES) + (with_history ? std::size(HISTORY_INDEXES) : 0));
        bool any = false;
        for (const auto& [present, sql] : {std::pair{true, kOldDelivered}, std::pair{with_history, kOldHistory},
                                           std::pair{with_exchanges, kOldExchange}}) {
            if (!present || any) continue;
            auto found = any_row(*db, sql, cutoff);
            if (!found) return std::unexpected(found.error());
            any = *found;
        }
        if (!any && indexed) return 0;
    }
    std::int64_t count = 0;
    for (bool first = true, more = true; more; first = false) {
        auto db = open_existing_spool(perch, Transaction::Write);
        if (!db) return std::unexpected(db.error());
        // The indexes are made here, where a long history is looked through: a listener's start,
        // every hour after, and every inbox or hook.
        if (first && !indexed) {
            for (const std::string_view index : SPOOL_INDEXES) {
                if (auto made = db->exec(std::string(index)); !made) return std::unexpected(made.error());
            }
            for (const std::string_view index : with_history ? std::span(HISTORY_INDEXES) : std::span<const std::string_view>()) {
                if (auto made = db->exec(std::string(index)); !made) return std::unexpected(made.error());
            }
        }
        // Only what was delivered: a message that waits (or is being handed over, claimed) stays, and
        // so does one whose lifetime ran out undelivered, as it always has. A ring's exchange goes with
        // its question: an answer is not counted as a message of the agent's.
        more = false;
        for (const auto& [present, sql, counted] : {std::tuple{true, kForgetDelivered, true},
                                                    std::tuple{with_history, kForgetHistory, true},
                                                    std::tuple{with_exchanges, kForgetExchanges, false}}) {
            if (!present) continue;
            auto gone = delete_rows(*db, sql, cutoff, kForgetBatch);
            if (!gone) return gone;
            if (counted) count += *gone;
            more = more || *gone == kForgetBatch;
        }
        if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    }
    return count;
}

namespace {

// A history table older than arrival marks gets them before it is read; should the spool's write lock
// not come, it is read as it is (its rows then sort as if they came first).
void mark_old_history(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (db && ready_history_table(*db)) (void)db->commit();
}

// The statement that reads a spool's messages and history as one sequence, newest first. It is made
// of fixed pieces only; every value the caller gives is bound.
std::string history_query(bool with_history, bool with_marks, bool with_failures, bool with_exchanges,
                          const HistoryFilter& filter, bool after_cursor, bool oldest_first = false) {
    const std::string asker = with_exchanges ? "COALESCE(r.asker, CAST(%.from_id AS TEXT))" : "CAST(%.from_id AS TEXT)";
    const std::string exchange = with_exchanges ? " LEFT JOIN ring_exchanges r ON r.question_from = %.from_id" : "";
    const std::string question = with_exchanges ? "CAST(r.question_from AS TEXT)" : "NULL";
    const auto of = [](std::string text, char table) {
        for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) text[at] = table;
        return text;
    };
    // Sort keys: a message's own id; a history row after the message it arrived after, then by its id.
    // Each table gives at most the newest so many that pass the filter, read newest first along its
    // own order (the messages' ids, the history's arrival index), so that a short look reads a few
    // rows whatever the history's length; the sequence is then made of both.
    const std::string columns = "created_at, from_id, body, over_tcp, waiting, failures, reason, question, after, own_table, own_id";
    std::string filters = " WHERE 1";
    if (filter.from_id) filters += " AND from_id = ?1";
    if (filter.since) filters += " AND created_at >= ?2";
    if (filter.until) filters += " AND created_at <= ?3";
    if (filter.grep) filters += " AND instr(lower(body), ?4) > 0";
    // A follower's place: the rows of each table past the newest it has read.
    const std::string message_filters = filters + (after_cursor ? " AND after > ?6" : "");
    const std::string history_filters = filters + (after_cursor ? " AND own_id > ?7" : "");
    // A follower reads what is past its place by each table's ids, which the tables are kept in, and
    // orders the few rows it finds: along the history's arrival index it would read every row.
    const bool newest_of_each = !after_cursor || filter.newest;
    // A page of a reader that goes through the whole history instead takes the oldest so many past
    // its place, each table read along its ids (the history's arrival marks grow with its ids).
    const std::string message_order = oldest_first     ? " ORDER BY after LIMIT ?5)"
                                      : newest_of_each ? " ORDER BY after DESC LIMIT ?5)"
                                                       : ")";
    const std::string history_order = oldest_first     ? " ORDER BY own_id LIMIT ?5)"
                                      : newest_of_each ? " ORDER BY mark DESC, own_id DESC LIMIT ?5)"
                                                       : ")";
    std::string sql = "SELECT created_at, from_id, body, over_tcp, waiting, failures, reason, question, after, own_table, own_id FROM (";
    sql += "SELECT " + columns + " FROM (SELECT * FROM ("
           "SELECT COALESCE(CAST(m.created_at AS INTEGER), 0) AS created_at, " + of(asker, 'm') + " AS from_id, "
           "CAST(m.body AS TEXT) AS body, m.delivered = 2 AS over_tcp, m.delivered <= 0 AS waiting, "
           "CASE WHEN m.delivered = 0 THEN m.deferred ELSE 0 END AS failures, ";
    sql += with_failures ? "(SELECT CAST(reason AS TEXT) FROM hand_over_failures WHERE message_id = m.id)" : "NULL";
    sql += " AS reason, " + question + " AS question, m.id AS after, 0 AS own_table, 0 AS own_id FROM messages m" +
           of(exchange, 'm') + ")" + message_filters + message_order;
    if (with_history) {
        sql += " UNION ALL SELECT " + columns + " FROM (SELECT * FROM (SELECT h.created_at AS created_at, " +
               of(asker, 'h') + " AS from_id, CAST(h.body AS TEXT) AS body, 1 AS over_tcp, 0 AS waiting, 0 AS failures, "
               "NULL AS reason, " + question + " AS question, " +
               std::string(with_marks ? "COALESCE(h.arrived_after, 0)" : "0") + " AS after, 1 AS own_table, h.id AS own_id" +
               std::string(with_marks ? ", h.arrived_after AS mark" : ", 0 AS mark") + " FROM history h" + of(exchange, 'h') +
               ")" + history_filters + history_order;
    }
    sql += oldest_first ? ") ORDER BY after, own_table, own_id LIMIT ?5" : ") ORDER BY after DESC, own_table DESC, own_id DESC LIMIT ?5";
    return sql;
}

// The answer given to a ring's question, when one came.
DbResult<std::optional<HistoryRow>> answer_to(Statement& lookup, const std::string& question) {
    lookup.reset();
    if (auto bound = lookup.bind_text(1, question); !bound) return std::unexpected(bound.error());
    auto row = lookup.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return HistoryRow{
        .time = lookup.column_int64(0).value_or(0),
        .from_id = {},
        .body = into_valid_utf8(lookup.column_text(1).value_or("")),
        .over_tcp = lookup.column_int64(2).value_or(0) != 0,
        .waiting = false,
        .ring = RingPart::Answer,
        .answered_to = into_valid_utf8(lookup.column_text(3).value_or("")),
    };
}

// The newest id a table of the spool has given: AUTOINCREMENT keeps it when rows are deleted, so
// that no id is given twice; a table that another writer made without it gives its largest id.
DbResult<std::int64_t> newest_id(Database& db, std::string_view table, bool with_sequence) {
    const std::string name(table);
    return single_count(db, "SELECT MAX(COALESCE((SELECT MAX(id) FROM " + name + "), 0), " +
                                (with_sequence ? "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = '" + name + "'), 0)"
                                               : std::string("0")) +
                                ")");
}

// Where the spool ends, read in the transaction open on it.
DbResult<HistoryCursor> spool_end(Database& db, bool with_history) {
    auto sequence = db.has_table("sqlite_sequence");
    if (!sequence) return std::unexpected(sequence.error());
    auto message = newest_id(db, "messages", *sequence);
    if (!message) return std::unexpected(message.error());
    HistoryCursor end{.message = *message, .history = 0, .unanswered = {}};
    if (with_history) {
        auto history = newest_id(db, "history", *sequence);
        if (!history) return std::unexpected(history.error());
        end.history = *history;
    }
    return end;
}

// read_history, and read_history_after when a cursor is given.
// The whole (`cursor` null), what is past the cursor (moved to the spool's end), or with `page` the
// oldest so many past it (moved past them).
DbResult<std::vector<HistoryRow>> read_rows(const std::filesystem::path& perch, const HistoryFilter& filter,
                                            HistoryCursor* cursor, std::optional<std::size_t> page = std::nullopt) {
    std::vector<HistoryRow> rows;
    // A reader creates nothing: a perch whose spool was never made has received nothing.
    if (!path_exists(perch / "spool.db")) {
        if (cursor) *cursor = {};  // what comes is a new spool's
        return rows;
    }
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    auto table = db->has_table("history");
    if (!table) return std::unexpected(table.error());
    constexpr std::string_view kMarks = "SELECT arrived_after FROM history LIMIT 0";
    bool marked = *table && db->prepare(kMarks).has_value();
    if (*table && !marked) {
        db->rollback();
        mark_old_history(perch);
        if (auto again = db->begin_in_wal(Transaction::Read); !again) return std::unexpected(again.error());
        marked = db->prepare(kMarks).has_value();
    }
    auto failures = db->has_table("hand_over_failures");
    if (!failures) return std::unexpected(failures.error());
    auto exchanges = db->has_table("ring_exchanges");
    if (!exchanges) return std::unexpected(exchanges.error());
    // Where the cursor moves (the end in this very snapshot), and what it reads after.
    std::optional<HistoryCursor> end;
    HistoryCursor from;
    if (page) {
        from = *cursor;
        end = HistoryCursor{cursor->message, cursor->history, {}};
    } else if (cursor) {
        auto now = spool_end(*db, *table);
        if (!now) return std::unexpected(now.error());
        end = std::move(*now);
        if (end->message >= cursor->message && end->history >= cursor->history) from = *cursor;
    }

    auto query = db->prepare(history_query(*table, marked, *failures, *exchanges, filter, cursor != nullptr, page.has_value()));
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
    const auto most = page            ? static_cast<std::int64_t>(std::min<std::size_t>(*page, INT64_MAX))
                      : filter.newest ? static_cast<std::int64_t>(std::min<std::size_t>(*filter.newest, INT64_MAX))
                                      : std::int64_t{-1};
    if (auto bound = query->bind_int64(5, most); !bound) return std::unexpected(bound.error());
    if (cursor) {
        if (auto bound = query->bind_int64(6, from.message); !bound) return std::unexpected(bound.error());
    }
    if (cursor && *table) {
        if (auto bound = query->bind_int64(7, from.history); !bound) return std::unexpected(bound.error());
    }
    for (;;) {
        auto row = query->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        std::string question = query->column_text(7).value_or("");
        rows.push_back(HistoryRow{
            .time = query->column_int64(0).value_or(0),
            .from_id = into_valid_utf8(query->column_text(1).value_or("")),
            .body = into_valid_utf8(query->column_text(2).value_or("")),
            .over_tcp = query->column_int64(3).value_or(0) != 0,
            .waiting = query->column_int64(4).value_or(0) != 0,
            .failures = query->column_int64(5).value_or(0),
            .failure = into_valid_utf8(query->column_text(6).value_or("")),
            .ring = question.empty() ? RingPart::None : RingPart::Question,
            .ring_id = std::move(question),
        });
        if (page) {
            // The page's place: past the newest row of each table it holds.
            const std::int64_t own_id = query->column_int64(10).value_or(0);
            if (query->column_int64(9).value_or(0) == 0) {
                end->message = std::max(end->message, query->column_int64(8).value_or(0));
            } else {
                end->history = std::max(end->history, own_id);
            }
        }
    }
    if (!page) std::ranges::reverse(rows);
    if (!*exchanges) {
        if (cursor) *cursor = std::move(*end);  // no exchange: no answer will come to any question
        return rows;
    }

    // Each answer right after its question (the first, should a question have come twice).
    auto lookup = db->prepare(
        "SELECT COALESCE(CAST(answered_at AS INTEGER), 0), CAST(answer AS TEXT), answer_over_tcp, CAST(asker AS TEXT) "
        "FROM ring_exchanges WHERE question_from = ?1 AND answer IS NOT NULL");
    if (!lookup) return std::unexpected(lookup.error());
    // The answers that came to questions read before; one whose exchange went (the question named its
    // asker instead, or was forgotten) will get none.
    std::vector<HistoryRow> exchanged;
    if (cursor && !page) {
        auto noted = db->prepare("SELECT 1 FROM ring_exchanges WHERE question_from = ?1");
        if (!noted) return std::unexpected(noted.error());
        for (const std::string& question : from.unanswered) {
            auto answer = answer_to(*lookup, question);
            if (!answer) return std::unexpected(answer.error());
            if (*answer) {
                exchanged.push_back(std::move(**answer));
                continue;
            }
            noted->reset();
            if (auto bound = noted->bind_text(1, question); !bound) return std::unexpected(bound.error());
            auto still = noted->step();
            if (!still) return std::unexpected(still.error());
            if (*still) end->unanswered.push_back(question);
        }
    }
    const std::size_t late = exchanged.size();
    exchanged.reserve(late + rows.size());
    std::vector<bool> awaiting(late, false);  // of each row, whether it is a question still without its answer
    std::set<std::string> answered;
    for (HistoryRow& row : rows) {
        const std::string question = row.ring_id;
        exchanged.push_back(std::move(row));
        awaiting.push_back(false);
        if (question.empty() || !answered.insert(question).second) continue;
        auto answer = answer_to(*lookup, question);
        if (!answer) return std::unexpected(answer.error());
        if (*answer) {
            exchanged.push_back(std::move(**answer));
            awaiting.push_back(false);
        } else {
            awaiting.back() = true;
        }
    }
    // The newest so many, answers counted.
    if (filter.newest && *filter.newest < exchanged.size() - late) {
        const auto from_row = static_cast<std::ptrdiff_t>(late);
        const auto to_row = static_cast<std::ptrdiff_t>(exchanged.size() - *filter.newest);
        exchanged.erase(exchanged.begin() + from_row, exchanged.begin() + to_row);
        awaiting.erase(awaiting.begin() + from_row, awaiting.begin() + to_row);
    }
    if (cursor) {
        // A page's questions have their answers looked up now: none is awaited after it.
        for (std::size_t i = late; i < exchanged.size() && !page; ++i) {
            if (awaiting[i]) end->unanswered.push_back(exchanged[i].ring_id);
        }
        *cursor = std::move(*end);
    }
    return exchanged;
}

}  // namespace

DbResult<std::vector<HistoryRow>> read_history(const std::filesystem::path& perch, const HistoryFilter& filter) {
    return read_rows(perch, filter, nullptr);
}

DbResult<std::vector<HistoryRow>> read_history_after(const std::filesystem::path& perch, const HistoryFilter& filter,
                                                     HistoryCursor& cursor) {
    return read_rows(perch, filter, &cursor);
}

DbResult<std::vector<HistoryRow>> read_history_page(const std::filesystem::path& perch, const HistoryFilter& filter,
                                                    HistoryCursor& cursor, std::size_t most) {
    return read_rows(perch, filter, &cursor, most);
}

DbResult<HistoryCursor> history_end(const std::filesystem::path& perch) {
    if (!path_exists(perch / "spool.db")) return HistoryCursor{};
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    auto table = db->has_table("history");
    if (!table) return std::unexpected(table.error());
    return spool_end(*db, *table);
}

}  // namespace kiv
