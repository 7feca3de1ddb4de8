#include "store/sqlite.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/file_access.h"
#include "platform/path_text.h"

namespace kiv {

std::string DbError::text() const {
    return path.empty() ? message : message + " (" + path + ")";
}

DbResult<Database> Database::open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout) {
    // SQLite counts the memory it uses under one lock of the whole process, taken at every allocation
    // and release; nothing here reads the count, and threads that read many spools at once (the web
    // page's server: a thousand agents' spools for each of three requests) waited on each other for
    // it more than they read. Said before the process's first database, once; where SQLite was
    // started already (a test's own connection), it keeps counting.
    static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)uncounted;
    const std::string display = path_display(file);
    const auto name = path_for_c_library(file);
    if (!name) {
        return std::unexpected(DbError{SQLITE_CANTOPEN, "path is not valid Unicode", display});
    }
    // A new database file is made owner-only before SQLite opens it (an empty file is an empty
    // database); SQLite gives its -wal and -shm files the mode of the database file. Where the file
    // cannot be made (no directory), SQLite's open says why.
    (void)create_private_file_if_missing(file);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        DbError error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), display};
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    return Database(db, display, busy_timeout);
}

// Tries the cheap path first: begin, and if the file is in WAL mode and `in_place` compiles, hand
// over the connection with that transaction open. Otherwise `settle` prepares the file and a
// second transaction is begun.
DbResult<Database> Database::open_in_transaction(const std::filesystem::path& file, Transaction kind,
                                                 std::string_view in_place, DbResult<void> (*settle)(Database&),
                                                 std::chrono::milliseconds busy_timeout) {
    auto db = open(file, busy_timeout);
    if (!db) return db;
    auto in_wal = db->begin_in_wal(kind);
    if (!in_wal) return std::unexpected(in_wal.error());
    // The query is only compiled, never run; compiling already fails on a missing table or column.
    if (*in_wal && db->prepare(in_place)) return db;
    // The journal mode cannot be changed to WAL inside a transaction, so this one ends before
    // `settle` runs.
    db->rollback();
    if (auto settled = db->settle_waiting(settle); !settled) return std::unexpected(settled.error());
    // The caller's statements run in the transaction it asked for on this path too: a reader's
    // statements see one state of the file, and a writer's changes are stored together or not at all.
    if (auto begun = db->begin_in_wal(kind); !begun) return std::unexpected(begun.error());
    return db;
}

// The source is left with a null handle, which its destructor may close without effect, so the
// connection has one owner.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), busy_timeout_(other.busy_timeout_) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        busy_timeout_ = other.busy_timeout_;
    }
    return *this;
}

Database::~Database() {
    // close_v2 defers the close until any statement still alive is finalized, instead of failing.
    sqlite3_close_v2(db_);
}

DbError Database::last_error() const {
    return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), path_};
}

DbResult<void> Database::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(last_error());
    }
    return {};
}

// Success does not prove the file is in WAL mode: SQLite reports the resulting mode as a row,
// which exec() drops. begin_in_wal() reads it.
DbResult<void> Database::use_wal() {
    return exec("PRAGMA journal_mode=WAL");
}

// Repeats `settle` while it reports busy, because SQLite can answer busy at once, without using
// its own timeout, where waiting could deadlock. `settle` must therefore bear being run again
// after stopping halfway. Other errors return immediately.
DbResult<void> Database::settle_waiting(DbResult<void> (*settle)(Database&)) {
    const auto deadline = std::chrono::steady_clock::now() + busy_timeout_;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto settled = settle(*this);
        if (settled || (settled.error().code & 0xFF) != SQLITE_BUSY) return settled;
        // Gives up with the last busy error when the next pause would reach the deadline; with a
        // timeout of 0 `settle` runs just once.
        if (std::chrono::steady_clock::now() + pause >= deadline) return settled;
        std::this_thread::sleep_for(pause);
        // Pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool Database::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

// Begins a transaction and tells whether the file is in WAL mode. Either answer leaves the
// transaction open; an error leaves none.
DbResult<bool> Database::begin_in_wal(Transaction kind) {
    // BEGIN IMMEDIATE waits (the busy timeout) for the write lock as a writing statement would. A
    // plain BEGIN reads nothing yet: the user version, read from the file's header, takes the
    // snapshot the whole transaction sees.
    const bool write = kind == Transaction::Write;
    if (auto begun = exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !begun) return std::unexpected(begun.error());
    if (!write) {
        if (auto read = exec("PRAGMA user_version"); !read) {
            rollback();
            return std::unexpected(read.error());
        }
    }
    // Without an argument the pragma only tells the mode; it changes nothing.
    auto in_wal = [&]() -> DbResult<bool> {
        auto mode = prepare("PRAGMA journal_mode");
        if (!mode) return std::unexpected(mode.error());
        auto row = mode->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "no journal mode reported", path_});
        return mode->column_text(0).value_or("") == "wal";
    }();
    if (!in_wal) rollback();
    return in_wal;
}

// Without an open transaction COMMIT would be an error, so the call succeeds without running it.
DbResult<void> Database::commit() {
    if (sqlite3_get_autocommit(db_) != 0) return {};
    return exec("COMMIT");
}

// May be called when no transaction is open; a failure of the ROLLBACK itself is dropped.
void Database::rollback() {
    if (sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
}

DbResult<bool> Database::has_table(std::string_view name) {
    auto query = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!query) return std::unexpected(query.error());
    if (auto bound = query->bind_text(1, name); !bound) return std::unexpected(bound.error());
    return query->step();
}

DbResult<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        return std::unexpected(last_error());
    }
    return Statement(statement);
}

Statement::Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

// A statement keeps no path, so the file name is asked of its connection. An empty name makes
// DbError::text() leave out the parentheses.
DbError Statement::error(int code, std::string message) const {
    const char* file = sqlite3_db_filename(sqlite3_db_handle(statement_), "main");
    return DbError{code, std::move(message), file != nullptr ? file : ""};
}

DbError Statement::last_error() const {
    sqlite3* db = sqlite3_db_handle(statement_);
    return error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the call.
DbResult<void> Statement::bind_text(int index, std::string_view text) {
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        return std::unexpected(last_error());
    }
    return {};
}

// SQLITE_STATIC spares the copy of a large text: the caller must keep the buffer alive and
// unchanged until the statement is finalized or the parameter is bound again.
DbResult<void> Statement::bind_text_in_place(int index, std::string_view text) {
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
        return std::unexpected(last_error());
    }
    return {};
}

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

// True means a row is ready to read, false that the statement has finished.
DbResult<bool> Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(last_error());
}

// Steps to the end and discards any rows; an INSERT or UPDATE without RETURNING finishes on the
// first step.
DbResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    // The bound values survive a reset, so a rerun needs to bind only what changes.
    sqlite3_reset(statement_);
}

// Refuses NULL, text and reals instead of letting SQLite convert them to a number such as 0.
// Readers use this to tell NULL from a value, as with MAX(id) on an empty table.
DbResult<std::int64_t> Statement::column_int64(int index) const {
    if (sqlite3_column_type(statement_, index) != SQLITE_INTEGER) {
        return std::unexpected(error(SQLITE_MISMATCH, "column " + std::to_string(index) + " is not an integer"));
    }
    return sqlite3_column_int64(statement_, index);
}

DbResult<std::string> Statement::column_text(int index) const {
    if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) {
        return std::unexpected(error(SQLITE_MISMATCH, "column " + std::to_string(index) + " is not text"));
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    // Asked after the text, so it counts the bytes of the UTF-8 form; using it keeps text with
    // zero bytes inside whole.
    const int bytes = sqlite3_column_bytes(statement_, index);
    return std::string(text != nullptr ? text : "", static_cast<std::size_t>(bytes));
}

}  // namespace kiv
