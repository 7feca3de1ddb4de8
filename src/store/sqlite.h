#pragma once

// A thin layer over SQLite's C API: owners that close connections and finalize statements on every
// path, positional parameters with bound values only, and errors that carry SQLite's own code and
// message together with the database file they concern.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

// How long every connection waits on a database that another connection has locked.
inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

struct DbError {
    int code;             // SQLite's result code (SQLITE_CANTOPEN for a directory that cannot be made)
    std::string message;  // SQLite's own message, or the system's for a file-system failure
    std::string path;     // the database file, for display

    // "message (path)"
    std::string text() const;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

class Statement;

// The transaction a connection's next statements run in.
enum class Transaction {
    Read,   // one snapshot of the file for every statement, writers going on beside it
    Write,  // the file's write lock, taken at the start, and every change stored at once by commit()
};

class Database {
public:
    // Opens (creating when missing) the database file read-write. The busy timeout is set before
    // anything else runs on the connection, so every later step already waits on a lock.
    static DbResult<Database> open(const std::filesystem::path& file,
                                   std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);
    // Opens the file with a transaction of `kind` begun (a writer ends it with commit()). A file in
    // WAL mode on which `in_place` prepares (a statement naming the schema the caller needs) is told
    // so inside that very transaction: each transaction costs the file's locks and a read of its
    // first page, and one serves the check and the work. Any other file leaves it, gets `settle`
    // (WAL mode, the schema), and then the transaction again: the caller has its transaction either way.
    static DbResult<Database> open_in_transaction(const std::filesystem::path& file, Transaction kind,
                                                  std::string_view in_place, DbResult<void> (*settle)(Database&),
                                                  std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs SQL without parameters, discarding any rows.
    DbResult<void> exec(const std::string& sql);
    // Journal mode WAL: the setting of every spool and registry connection, whose busy timeout
    // `open` has set already, before any statement runs.
    DbResult<void> use_wal();
    // Runs `settle` (WAL mode, a schema: steps that change nothing once done) until it succeeds,
    // fails otherwise than busy, or the busy timeout has passed. Connections that find a new file
    // together each need its exclusive lock while holding a shared one; SQLite then answers one of
    // them "database is locked" at once, without its busy wait, and trying again is what works.
    DbResult<void> settle_waiting(DbResult<void> (*settle)(Database&));
    DbResult<Statement> prepare(std::string_view sql);
    // Whether the database holds a table of this name.
    DbResult<bool> has_table(std::string_view name);

    // Begins a transaction of `kind`, reading the file within it: true when the file is in WAL mode,
    // which a connection learns only by reading the file. A failure leaves no transaction open.
    DbResult<bool> begin_in_wal(Transaction kind);
    // Whether a transaction is open on the connection.
    bool in_transaction() const;
    // Ends the open transaction, storing its changes; nothing to do when none is open. A read
    // transaction also ends with the connection.
    DbResult<void> commit();
    // Ends the open transaction without storing anything; nothing to do when none is open.
    void rollback();

    sqlite3* handle() const { return db_; }
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    // The error SQLite reports for this connection's last call.
    DbError last_error() const;

private:
    Database(sqlite3* db, std::string path, std::chrono::milliseconds busy_timeout)
        : db_(db), path_(std::move(path)), busy_timeout_(busy_timeout) {}
    sqlite3* db_ = nullptr;
    std::string path_;
    std::chrono::milliseconds busy_timeout_;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2 in the SQL. Text is bound with its byte length, so a
    // NUL inside it is stored, not cut.
    DbResult<void> bind_text(int index, std::string_view text);
    // The same without a copy: the text must stay as it is until the statement has run (a large
    // message body is then held once).
    DbResult<void> bind_text_in_place(int index, std::string_view text);
    DbResult<void> bind_int64(int index, std::int64_t value);

    // Advances to the next row: true when there is one, false when the statement is done.
    DbResult<bool> step();
    // Runs the statement to completion (for statements that return no rows).
    DbResult<void> run();
    // Makes a statement that has run ready to be bound and run again.
    void reset();

    // Columns of the current row, numbered from 0; a value of another storage type is an error.
    DbResult<std::int64_t> column_int64(int index) const;
    DbResult<std::string> column_text(int index) const;

private:
    friend class Database;
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    DbError error(int code, std::string message) const;
    DbError last_error() const;

    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace kiv
