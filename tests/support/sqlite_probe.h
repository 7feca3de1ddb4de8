#pragma once

// Direct looks into a database file for tests, through SQLite's C API and nothing of ours, so that
// assertions see what is on disk rather than what the code under test reports.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/path_text.h"

namespace kiv::testing {

// A CREATE TABLE statement as SQLite keeps it in sqlite_master: as written, less "IF NOT EXISTS".
inline std::string stored_schema(std::string_view statement) {
    std::string stored(statement);
    if (const auto at = stored.find("IF NOT EXISTS "); at != std::string::npos) stored.erase(at, 14);
    return stored;
}

class SqliteProbe {
public:
    explicit SqliteProbe(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout = std::chrono::seconds(5)) {
        if (sqlite3_open_v2(path_for_c_library(file).value().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
    }
    ~SqliteProbe() { sqlite3_close_v2(db_); }
    SqliteProbe(const SqliteProbe&) = delete;
    SqliteProbe& operator=(const SqliteProbe&) = delete;

    // Runs SQL; throws with SQLite's message on failure.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message != nullptr ? message : "error";
            sqlite3_free(message);
            throw std::runtime_error(sql + ": " + text);
        }
    }

    // Every row of a query, each as its columns' text (NULL as "NULL"), joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
        std::vector<std::string> found;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (i > 0) row += "|";
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                row += text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i)))
                                       : "NULL";
            }
            found.push_back(row);
        }
        sqlite3_finalize(statement);
        return found;
    }

    std::string value(const std::string& sql) {
        const auto found = rows(sql);
        return found.empty() ? "<no row>" : found.front();
    }

private:
    sqlite3* db_ = nullptr;
};

// The rows of `sql` in `file` once there are `count` of them, looked at every half second for at
// most `limit`; else the rows there were at the last look (none while the file does not exist).
inline std::vector<std::string> rows_once_there(const std::filesystem::path& file, const std::string& sql, std::size_t count,
                                                std::chrono::milliseconds limit) {
    std::vector<std::string> found;
    const auto by = std::chrono::steady_clock::now() + limit;
    while (found.size() < count && std::chrono::steady_clock::now() < by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (std::filesystem::exists(file)) found = SqliteProbe(file).rows(sql);
    }
    return found;
}

}  // namespace kiv::testing
