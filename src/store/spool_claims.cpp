#include "store/spool_claims.h"

#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "store/history.h"
#include "store/spool.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

constexpr std::uint64_t kPidBits = 0xFFFF'FFFF;
constexpr std::uint64_t kMarkBits = 0x7FFF'FFFF;  // the sign bit stays free: a claim is negative

// The part of a start mark a claim keeps; never 0, which stands for a start that was not known.
std::uint64_t kept_mark(std::uint64_t mark) {
    return (mark & kMarkBits) == 0 ? 1 : mark & kMarkBits;
}

std::int64_t claim_of(std::uint32_t pid, std::uint64_t kept) {
    return -static_cast<std::int64_t>((kept << 32) | pid);
}

// Whether the process that made `claim` still runs; values no claimant writes (0, positive, the
// smallest integer) are never taken for claims.
bool claimant_runs(std::int64_t claim) {
    if (claim >= 0 || claim == std::numeric_limits<std::int64_t>::min()) return true;
    const auto magnitude = static_cast<std::uint64_t>(-claim);
    const auto pid = static_cast<std::uint32_t>(magnitude & kPidBits);
    if (!process_alive(pid)) return false;
    // A claimant that could not tell its own start (mark 0), or a process whose start cannot be
    // told now, is judged by its id alone.
    const std::uint64_t recorded = magnitude >> 32;
    const auto mark = process_start_mark(pid);
    return recorded == 0 || !mark || kept_mark(*mark) == recorded;
}

// Runs a prepared update again with `values` as its parameters ?1, ?2, ….
DbResult<void> run_again(Statement& update, std::initializer_list<std::int64_t> values) {
    update.reset();
    int index = 1;
    for (const std::int64_t value : values) {
        if (auto bound = update.bind_int64(index++, value); !bound) return bound;
    }
    return update.run();
}

DbResult<void> run_update(Database& db, std::string_view sql, std::initializer_list<std::int64_t> values) {
    auto update = db.prepare(sql);
    if (!update) return std::unexpected(update.error());
    return run_again(*update, values);
}

// Runs `work` in a write transaction of its own on the spool of `perch`, committed when it succeeds.
template <class Work>
auto in_one_write(const std::filesystem::path& perch, Work&& work) -> decltype(work(std::declval<Database&>())) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    auto done = work(*db);
    if (!done) return done;
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    return done;
}

}  // namespace

std::int64_t own_claim() {
    // Kept once known; a start that cannot be read now (out of descriptors, say) is asked again next
    // time, and meanwhile claims carry mark 0, judged by the id alone.
    static std::atomic<std::int64_t> known{0};
    if (const std::int64_t claim = known.load(); claim != 0) return claim;
    const std::uint32_t pid = current_process_id();
    const auto mark = process_start_mark(pid);
    const std::int64_t claim = claim_of_process(pid, mark);
    if (mark) known = claim;
    return claim;
}

std::int64_t claim_of_process(std::uint32_t pid, std::optional<std::uint64_t> start_mark) {
    return claim_of(pid, start_mark ? kept_mark(*start_mark) : 0);
}

DbResult<bool> claim_message(const std::filesystem::path& perch, std::int64_t id) {
    const auto won = claim_messages(perch, {id});
    if (!won) return std::unexpected(won.error());
    return !won->empty();
}

DbResult<std::vector<std::int64_t>> claim_messages(const std::filesystem::path& perch, const std::vector<std::int64_t>& ids) {
    return in_one_write(perch, [&](Database& db) { return claim_messages_in(db, ids); });
}

DbResult<std::vector<std::int64_t>> claim_messages_in(Database& db, const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> won;
    auto claim = db.prepare("UPDATE messages SET delivered = ?1 WHERE id = ?2 AND delivered = 0");
    if (!claim) return std::unexpected(claim.error());
    for (const std::int64_t id : ids) {
        if (auto claimed = run_again(*claim, {own_claim(), id}); !claimed) return std::unexpected(claimed.error());
        if (db.changes() == 1) won.push_back(id);
    }
    return won;
}

DbResult<void> end_claims(const std::filesystem::path& perch, const std::vector<std::int64_t>& ids, bool shown) {
    return in_one_write(perch, [&](Database& db) { return end_claims_in(db, ids, shown); });
}

DbResult<void> end_claims_in(Database& db, const std::vector<std::int64_t>& ids, bool shown) {
    auto end = db.prepare(shown ? "UPDATE messages SET delivered = ?3 WHERE id = ?1 AND delivered = ?2"
                                : "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = ?2");
    if (!end) return std::unexpected(end.error());
    for (const std::int64_t id : ids) {
        const auto done = shown ? run_again(*end, {id, own_claim(), DELIVERED_FROM_SPOOL}) : run_again(*end, {id, own_claim()});
        if (!done) return done;
    }
    return {};
}

DbResult<void> finish_claim(const std::filesystem::path& perch, std::int64_t id, bool over_tcp) {
    return in_one_write(perch, [&](Database& db) { return finish_claim_in(db, id, over_tcp); });
}

DbResult<void> finish_claim_in(Database& db, std::int64_t id, bool over_tcp) {
    return run_update(db, "UPDATE messages SET delivered = ?3 WHERE id = ?1 AND delivered = ?2",
                      {id, own_claim(), over_tcp ? DELIVERED_OVER_TCP : DELIVERED_FROM_SPOOL});
}

DbResult<void> release_claim(const std::filesystem::path& perch, std::int64_t id, bool failed) {
    return in_one_write(perch, [&](Database& db) { return release_claim_in(db, id, failed); });
}

DbResult<void> release_claim_in(Database& db, std::int64_t id, bool failed) {
    return run_update(db,
                      "UPDATE messages SET delivered = 0, deferred = deferred + ?3 "
                      "WHERE id = ?1 AND delivered = ?2",
                      {id, own_claim(), failed ? 1 : 0});
}

DbResult<std::int64_t> release_stale_claims(const std::filesystem::path& perch) {
    // Claims are rare: a reader looks first, so that the spool's write lock is taken only when there
    // is one to give back (a process stopped while it held the lock would hold up every sender).
    {
        auto db = open_existing_spool(perch, Transaction::Read);
        if (!db) return std::unexpected(db.error());
        auto any = db->prepare("SELECT 1 FROM messages WHERE delivered < 0 LIMIT 1");
        if (!any) return std::unexpected(any.error());
        auto row = any->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return 0;
    }
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    std::vector<std::pair<std::int64_t, std::int64_t>> stale;  // id, claim
    {
        auto claims = db->prepare("SELECT id, delivered FROM messages WHERE delivered < 0");
        if (!claims) return std::unexpected(claims.error());
        for (;;) {
            auto row = claims->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const auto id = claims->column_int64(0);
            const auto claim = claims->column_int64(1);
            if (id && claim && !claimant_runs(*claim)) stale.emplace_back(*id, *claim);
        }
    }
    for (const auto& [id, claim] : stale) {
        if (auto released = run_update(*db, "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = ?2",
                                       {id, claim});
            !released) {
            return std::unexpected(released.error());
        }
    }
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    return static_cast<std::int64_t>(stale.size());
}

DbResult<std::int64_t> store_received(const std::filesystem::path& perch, std::string_view from_id,
                                      std::string_view body, bool claimed, std::int64_t failures) {
    return in_one_write(perch, [&](Database& db) { return store_received_in(db, {from_id, body, unix_now(), claimed, failures}); });
}

DbResult<std::int64_t> store_received_in(Database& db, const ReceivedRow& row) {
    auto insert = db.prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?5)");
    if (!insert) return std::unexpected(insert.error());
    for (auto bound : {insert->bind_text(1, row.from_id), insert->bind_text_in_place(2, row.body), insert->bind_int64(3, row.received_at),
                       insert->bind_int64(4, row.claimed ? own_claim() : 0), insert->bind_int64(5, row.failures)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
    return sqlite3_last_insert_rowid(db.handle());
}

}  // namespace kiv
