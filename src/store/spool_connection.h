#pragma once

// One connection to a perch's spool, kept open for the life of a process that works in it for long
// (a listener), and shared by that process's threads. Kept open, it spares every transaction the
// open and the close, and the close's checkpoint and removal of the WAL file, which a connection
// opened per message pays each time; SQLite still checkpoints once the WAL has grown to its size
// limit, and the holder asks for one once it has been idle for a while (checkpoint_if_idle). Shared, it runs
// one transaction at a time: a thread waits on its own process's mutex, never on the spool's lock
// held by its sibling thread, which the busy timeout would answer with sleeps, or with "database is
// locked" once a sender's write comes between.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "store/spool.h"
#include "store/sqlite.h"

namespace kiv {

class SpoolConnection {
public:
    explicit SpoolConnection(std::filesystem::path perch, std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);
    SpoolConnection(const SpoolConnection&) = delete;
    SpoolConnection& operator=(const SpoolConnection&) = delete;

    const std::filesystem::path& perch() const { return perch_; }

    // Runs `work(db)` in a transaction of `kind`: a write's changes are committed when it succeeds,
    // and nothing is kept when it fails. A connection left in a state unknown after a failure is
    // closed, and opened again by the next call.
    template <class Work>
    auto run(Transaction kind, Work&& work) -> decltype(work(std::declval<Database&>())) {
        std::lock_guard lock(mutex_);
        auto db = connection();
        if (!db) return std::unexpected(db.error());
        if (auto begun = (*db)->begin_in_wal(kind); !begun) {
            db_.reset();
            return std::unexpected(begun.error());
        }
        auto done = work(**db);
        if (!done) {
            db_.reset();  // rolls back whatever the failure left open
            return done;
        }
        if (kind == Transaction::Read) {
            (*db)->rollback();
            return done;
        }
        if (auto stored = (*db)->commit(); !stored) {
            db_.reset();
            return std::unexpected(stored.error());
        }
        written_ = true;
        last_write_ = std::chrono::steady_clock::now();
        return done;
    }

    // A passive checkpoint of what was written since the last one (it copies what no reader holds
    // back, and waits for no one), once nothing has been written for `idle`: while messages come,
    // none is added to theirs, and once they stop the WAL stays short.
    void checkpoint_if_idle(std::chrono::milliseconds idle);

private:
    DbResult<Database*> connection();  // with the mutex held

    const std::filesystem::path perch_;
    const std::chrono::milliseconds busy_timeout_;
    std::mutex mutex_;
    std::optional<Database> db_;
    bool written_ = false;
    std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace kiv
