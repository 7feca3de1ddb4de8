/*
 * Exercises an agent registry, an SQLite file inside the owlery folder, through lookups, removals
 * and a read-only listing. Rows are planted and checked over a separate SqliteProbe connection, so
 * the results rest on what the file holds, not only on what the tested calls return. The calls
 * under test that take the owlery folder create the file and its table on demand, while the
 * listing takes the file's own path and leaves it as found. Broken, locked and missing files come
 * last.
 */
#include "store/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/known_processes.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::SqliteProbe;

class Registry : public ::testing::Test {
protected:
    // Opening a registry does not create its folder, so without this step the tests would fail at
    // their first call.
    void SetUp() override { fs::create_directories(owlery()); }

    fs::path owlery() const { return temp_.path() / "owlery"; }
    fs::path registry_file() const { return owlery() / ".registry"; }

    // Adds a row as an agent would; `pid` is an SQL literal.
    void add_row(const std::string& id, const std::string& address, const std::string& pid) {
        // Opening first makes the table that the insert needs. A failed assertion leaves this
        // helper only; the calling test goes on.
        ASSERT_TRUE(open_registry(owlery()));
        SqliteProbe probe(registry_file());
        // The values are spliced in unescaped, so id and address must not hold a single quote. The
        // bare pid lets a test store -1 or quoted text.
        probe.exec("INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', '" + address + "', " + pid +
                   ", 'now')");
    }
    std::vector<std::string> ids() {
        SqliteProbe probe(registry_file());
        return probe.rows("SELECT id FROM agents ORDER BY id");
    }

    testing::TempDir temp_;
};

TEST_F(Registry, LookupWithoutARegistryCreatesItWithAnEmptyTable) {
    EXPECT_FALSE(registry_address(owlery(), "scout"));
    ASSERT_TRUE(fs::is_regular_file(registry_file()));
    SqliteProbe probe(registry_file());
    EXPECT_EQ(probe.value("SELECT sql FROM sqlite_master WHERE name = 'agents'"), testing::stored_schema(REGISTRY_SCHEMA));
    EXPECT_EQ(probe.value("SELECT COUNT(*) FROM agents"), "0");
    // WAL mode is recorded in the database file itself, so this new connection sees what the
    // lookup set.
    EXPECT_EQ(probe.value("PRAGMA journal_mode"), "wal");
}

TEST_F(Registry, LookupInARegistryWithARollbackJournalFindsItsRowAndTurnsItToWal) {
    {
        // The block ends this connection before the lookup, which needs the file to itself for a
        // moment to change its journal mode.
        SqliteProbe probe(registry_file());
        probe.exec(std::string(REGISTRY_SCHEMA));
        probe.exec("INSERT INTO agents (id, address, pid, started) VALUES ('scout', '127.0.0.1:5000', 1, 'now')");
        // Without this check the later "wal" would prove nothing, as the file might have started
        // that way.
        ASSERT_EQ(probe.value("PRAGMA journal_mode"), "delete");
    }
    EXPECT_EQ(registry_address(owlery(), "scout"), "127.0.0.1:5000");
    SqliteProbe probe(registry_file());
    EXPECT_EQ(probe.value("PRAGMA journal_mode"), "wal");
}

TEST_F(Registry, LookupsFindTheRowOfTheIdOnly) {
    add_row("scout", "127.0.0.1:5000", std::to_string(testing::running_pid()));
    EXPECT_EQ(registry_address(owlery(), "scout"), "127.0.0.1:5000");
    EXPECT_EQ(registry_pid(owlery(), "scout"), testing::running_pid());
    EXPECT_FALSE(registry_address(owlery(), "other"));
    EXPECT_FALSE(registry_pid(owlery(), "other"));
    // Pasted into the SQL text, this id would make the condition true for every row and return
    // scout's address. Its absence shows that the id is compared as a plain value.
    EXPECT_FALSE(registry_address(owlery(), "scout' OR '1'='1"));
}

TEST_F(Registry, PidsOutsideThirtyTwoBitsOrNotIntegersAreNeitherReturnedNorRemoved) {
    add_row("negative", "127.0.0.1:1", "-1");
    // 4294967296 is 2^32, one more than an unsigned 32-bit pid can hold; cut to 32 bits it would
    // read as 0.
    add_row("too-large", "127.0.0.1:1", "4294967296");
    add_row("text", "127.0.0.1:1", "'pid'");  // text that reads as a number would be stored as one
    add_row("largest", "127.0.0.1:1", "4294967295");
    for (const char* id : {"negative", "too-large", "text"}) EXPECT_FALSE(registry_pid(owlery(), id)) << id;
    EXPECT_EQ(registry_pid(owlery(), "largest"), 4294967295u);

    ASSERT_TRUE(remove_stale_agents(owlery()));
    // 4294967295 names no process, so only that row was stale.
    EXPECT_EQ(ids(), (std::vector<std::string>{"negative", "text", "too-large"}));
}

TEST_F(Registry, AddressThatIsNotTextIsAbsent) {
    // add_row quotes the address and so can store text only; the blob has to come from an update,
    // which needs no condition because this is the sole row.
    add_row("scout", "x", "1");
    // The column's text affinity turns a number into text; a blob stays what it is.
    SqliteProbe(registry_file()).exec("UPDATE agents SET address = X'3432'");
    EXPECT_FALSE(registry_address(owlery(), "scout"));
}

TEST_F(Registry, RemoveAgentDeletesOneRowAndAcceptsAnIdWithoutOne) {
    // Both rows share address and pid, so only the id can decide which one goes.
    add_row("a", "127.0.0.1:1", "1");
    add_row("b", "127.0.0.1:1", "1");
    // Success means that no row has this id afterwards, not that one was deleted.
    EXPECT_TRUE(remove_agent(owlery(), "nobody"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(remove_agent(owlery(), "a"));
    EXPECT_EQ(ids(), std::vector<std::string>{"b"});
}

TEST_F(Registry, RemoveStaleAgentsDeletesOnlyRowsOfDeadProcesses) {
    add_row("alive", "127.0.0.1:1", std::to_string(testing::running_pid()));
    add_row("dead", "127.0.0.1:1", std::to_string(testing::ended_pid()));
    add_row("also-dead", "127.0.0.1:1", std::to_string(testing::ended_pid()));
    EXPECT_EQ(remove_stale_agents(owlery()), 2u);  // the rows it really deleted
    EXPECT_EQ(ids(), std::vector<std::string>{"alive"});
}

// Thousands of stale rows go in one transaction, each deleted only while it names the pid read: a
// listener that registered anew under the id meanwhile keeps its row.
TEST_F(Registry, RemoveStaleAgentsTakesManyRowsAtOnceAndOnlyTheRowsItRead) {
    add_row("alive", "127.0.0.1:1", std::to_string(testing::running_pid()));
    SqliteProbe probe(registry_file());
    // The recursive query counts i from 1 to 3000 and inserts stale-1 to stale-3000 in one
    // statement, filling the columns by position. With "alive" that makes 3001 rows, of which one
    // must remain.
    probe.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
               "INSERT INTO agents SELECT 'stale-' || i, '127.0.0.1:1', " + std::to_string(testing::ended_pid()) +
               ", 's' FROM n");
    EXPECT_EQ(remove_stale_agents(owlery()), 3000u);
    EXPECT_EQ(ids(), std::vector<std::string>{"alive"});
    EXPECT_EQ(probe.value("PRAGMA integrity_check"), "ok");
}

TEST_F(Registry, RemoveStaleAgentsOnAnEmptyTableSucceeds) {
    // No registry file exists yet, so this call also has to create the table that ids() then
    // reads.
    EXPECT_EQ(remove_stale_agents(owlery()), 0u);
    EXPECT_TRUE(ids().empty());
}

TEST_F(Registry, MissingOwleryIsNotCreated) {
    const fs::path missing = temp_.path() / "no-owlery";
    EXPECT_FALSE(open_registry(missing));
    EXPECT_FALSE(registry_address(missing, "scout"));
    EXPECT_FALSE(remove_agent(missing, "scout"));
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Registry, FileThatIsNotADatabaseGivesAbsentOrErrors) {
    // SQLite checks the signature at the start of a file when it first reads it, and these bytes
    // do not match.
    testing::write_file(registry_file(), std::string(4096, 'x'));
    // A lookup reports the broken file just as it reports an unknown id; the removal below is what
    // carries SQLite's error code.
    EXPECT_FALSE(registry_address(owlery(), "scout"));
    EXPECT_FALSE(registry_pid(owlery(), "scout"));
    const auto removed = remove_agent(owlery(), "scout");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, SQLITE_NOTADB);
    EXPECT_FALSE(remove_stale_agents(owlery()));
}

TEST_F(Registry, WriterLockedOutPastTheBusyTimeoutGetsTheBusyError) {
    add_row("scout", "127.0.0.1:1", "1");
    SqliteProbe holder(registry_file());
    // The exclusive transaction has to stay open across the whole removal: ended sooner, it would
    // let the waiting writer in and the call would succeed.
    holder.exec("BEGIN EXCLUSIVE");
    const auto removed = remove_agent(owlery(), "scout");
    holder.exec("ROLLBACK");
    ASSERT_FALSE(removed);
    // The low byte of an extended SQLite code is its primary code: 517, a busy snapshot, gives 517
    // & 0xFF = 5, which is SQLITE_BUSY.
    EXPECT_EQ(removed.error().code & 0xFF, SQLITE_BUSY);
}

TEST_F(Registry, DoctorListingReadsRowsWithoutChangingTheFile) {
    {
        SqliteProbe probe(registry_file());
        probe.exec(std::string(REGISTRY_SCHEMA));
        // Of the four rows, the one with a negative pid and the one with a blob address are left
        // out without an error, so two remain.
        probe.exec("INSERT INTO agents VALUES ('a', '127.0.0.1:1', 5, 's'), ('bad-pid', 'x', -1, 's'), "
                   "('bad-address', X'07', 5, 's'), ('b', '[::1]:2', 6, 's')");
    }
    const RegistryListing listing = list_registry_rows(registry_file());
    EXPECT_FALSE(listing.open_error);
    EXPECT_TRUE(listing.has_agents_table);
    ASSERT_EQ(listing.rows.size(), 2u);
    EXPECT_EQ(listing.rows[0].id, "a");
    EXPECT_EQ(listing.rows[0].address, "127.0.0.1:1");
    EXPECT_EQ(listing.rows[0].pid, 5u);
    EXPECT_EQ(listing.rows[1].id, "b");
    // No journal mode was set: the file keeps the default rollback journal.
    EXPECT_EQ(SqliteProbe(registry_file()).value("PRAGMA journal_mode"), "delete");
}

TEST_F(Registry, DoctorListingTellsAMissingTableFromAFileThatCannotBeOpened) {
    for (const std::string content : {"", "not a database at all, just some text that fills the header"}) {
        testing::write_file(registry_file(), content);
        // SQLite opens a file without reading its header, which waits for the first query. A file
        // of plain text therefore counts as opened but lacking the table.
        const RegistryListing listing = list_registry_rows(registry_file());
        EXPECT_FALSE(listing.open_error);
        EXPECT_FALSE(listing.has_agents_table);
        EXPECT_TRUE(listing.rows.empty());
    }
    // With its parent folder missing, the file can be neither opened nor created, which is the
    // case that sets open_error.
    const RegistryListing unopenable = list_registry_rows(temp_.path() / "missing-dir" / ".registry");
    ASSERT_TRUE(unopenable.open_error);
    EXPECT_FALSE(unopenable.open_error->message.empty());
}

}  // namespace
}  // namespace kiv
