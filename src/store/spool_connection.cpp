#include "store/spool_connection.h"

namespace kiv {

SpoolConnection::SpoolConnection(std::filesystem::path perch, std::chrono::milliseconds busy_timeout)
    : perch_(std::move(perch)), busy_timeout_(busy_timeout) {}

DbResult<Database*> SpoolConnection::connection() {
    if (!db_) {
        auto db = open_existing_spool(perch_, Transaction::Read, busy_timeout_);
        if (!db) return std::unexpected(db.error());
        db->rollback();  // opened in a transaction; each run begins its own
        db_.emplace(std::move(*db));
    }
    return &*db_;
}

void SpoolConnection::checkpoint_if_idle(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    if (!written_ || !db_ || std::chrono::steady_clock::now() - last_write_ < idle) return;
    // Best effort: a checkpoint that cannot run now (a reader holds the WAL) runs at the next idle
    // moment, or when SQLite's own limit on the WAL's size is reached.
    if (sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
        written_ = false;
    }
}

}  // namespace kiv
