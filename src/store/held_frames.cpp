#include "store/held_frames.h"

#include <string>

#include "store/spool.h"
#include "store/unix_time.h"

namespace kiv {

DbResult<bool> hold_frame(const std::filesystem::path& perch, std::string_view from_id, std::string_view body,
                          std::string_view peer, std::chrono::milliseconds busy_timeout) {
    auto db = open_existing_spool(perch, Transaction::Write, busy_timeout);
    if (!db) return std::unexpected(db.error());
    if (auto made = db->exec(std::string(HELD_FRAMES_SCHEMA)); !made) return std::unexpected(made.error());
    auto count = single_count(*db, "SELECT COUNT(*) FROM held_frames");
    if (!count) return std::unexpected(count.error());
    auto bytes = single_count(*db, "SELECT COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) FROM held_frames");
    if (!bytes) return std::unexpected(bytes.error());
    if (*count >= MAX_HELD_FRAMES || *bytes + static_cast<std::int64_t>(body.size()) > MAX_HELD_BYTES) return false;
    auto insert = db->prepare("INSERT INTO held_frames (from_id, body, peer, held_at) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    for (auto bound : {insert->bind_text(1, from_id), insert->bind_text_in_place(2, body), insert->bind_text(3, peer),
                       insert->bind_int64(4, unix_now())}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    return true;
}

DbResult<std::int64_t> held_frame_count(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Read);
    if (!db) return std::unexpected(db.error());
    auto table = db->has_table("held_frames");
    if (!table) return std::unexpected(table.error());
    if (!*table) return 0;
    return single_count(*db, "SELECT COUNT(*) FROM held_frames");
}

DbResult<std::int64_t> take_in_held_frames(const std::filesystem::path& perch) {
    auto db = open_existing_spool(perch, Transaction::Write);
    if (!db) return std::unexpected(db.error());
    auto table = db->has_table("held_frames");
    if (!table) return std::unexpected(table.error());
    if (!*table) return 0;
    auto moved = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "SELECT from_id, body, ?1, 0, 0, 0 FROM held_frames ORDER BY id");
    if (!moved) return std::unexpected(moved.error());
    if (auto bound = moved->bind_int64(1, unix_now()); !bound) return std::unexpected(bound.error());
    if (auto done = moved->run(); !done) return std::unexpected(done.error());
    const std::int64_t count = db->changes();
    if (auto cleared = db->exec("DELETE FROM held_frames"); !cleared) return std::unexpected(cleared.error());
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    return count;
}

}  // namespace kiv
