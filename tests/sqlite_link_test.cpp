// SQLite is part of the build on both targets: a real database file in WAL mode, written and read back.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

TEST(SqliteLink, WritesAndReadsARealDatabaseFileInWalMode) {
    testing::TempDir temp;
    const std::string file = *path_to_utf8(temp.path() / "link.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);

    std::string journal_mode;
    auto collect = [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
        return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", collect, &journal_mode, nullptr), SQLITE_OK);
    EXPECT_EQ(journal_mode, "wal");
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('h\xC3\xA9')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string value;
    EXPECT_EQ(sqlite3_exec(db, "SELECT v FROM t", collect, &value, nullptr), SQLITE_OK);
    EXPECT_EQ(value, "h\xC3\xA9");
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
}  // namespace kiv
