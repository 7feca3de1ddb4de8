#include "store/ring_exchanges.h"

#include "store/spool.h"

namespace kiv {
namespace {

DbResult<void> run(Database& db, std::string_view sql, std::string_view first, std::string_view second,
                   std::optional<std::int64_t> third = std::nullopt, std::optional<std::int64_t> fourth = std::nullopt) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    for (auto bound : {statement->bind_text(1, first), statement->bind_text_in_place(2, second)}) {
        if (!bound) return bound;
    }
    if (third) {
        if (auto bound = statement->bind_int64(3, *third); !bound) return bound;
    }
    if (fourth) {
        if (auto bound = statement->bind_int64(4, *fourth); !bound) return bound;
    }
    return statement->run();
}

}  // namespace

DbResult<void> note_ring_question(const std::filesystem::path& perch, std::string_view temporary, std::string_view asker,
                                  std::int64_t asked_at) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    if (auto made = db->exec(std::string(RING_EXCHANGES_SCHEMA)); !made) return made;
    if (auto noted = run(*db, "INSERT OR REPLACE INTO ring_exchanges (question_from, asker, asked_at) VALUES (?1, ?2, ?3)",
                         temporary, asker, asked_at);
        !noted) {
        return noted;
    }
    return db->commit();
}

DbResult<void> note_ring_answer(const std::filesystem::path& perch, std::string_view temporary, std::string_view answer,
                                bool over_tcp, std::int64_t answered_at) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    if (auto noted = run(*db,
                         "UPDATE ring_exchanges SET answer = ?2, answered_at = ?3, answer_over_tcp = ?4 "
                         "WHERE question_from = ?1",
                         temporary, answer, answered_at, over_tcp ? 1 : 0);
        !noted) {
        return noted;
    }
    return db->commit();
}

DbResult<bool> name_the_asker(const std::filesystem::path& perch, std::string_view temporary, std::string_view asker) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    if (auto renamed = run(*db, "UPDATE messages SET from_id = ?2 WHERE from_id = ?1 AND delivered <= 0", temporary, asker);
        !renamed) {
        return std::unexpected(renamed.error());
    }
    const bool renamed = db->changes() > 0;
    if (renamed) {
        auto table = db->has_table("ring_exchanges");
        if (!table) return std::unexpected(table.error());
        if (*table) {
            auto forgotten = db->prepare("DELETE FROM ring_exchanges WHERE question_from = ?1");
            if (!forgotten) return std::unexpected(forgotten.error());
            if (auto bound = forgotten->bind_text(1, temporary); !bound) return std::unexpected(bound.error());
            if (auto done = forgotten->run(); !done) return std::unexpected(done.error());
        }
    }
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    return renamed;
}

}  // namespace kiv
