/*
 * Tests the doctor's checks of stored data: the agent registry in the owlery's .registry file and
 * the message spool in each perch. Registry tests pair local TCP servers and refusing addresses
 * with running or ended pids, and read the ids back to see which rows a cleanup took. Spool tests
 * fill real databases up to or past the limits and compare the report. Where a test needs rows or
 * states that the normal calls would not give, it writes them with SQL through a second
 * connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "doctor/doctor_checks.h"
#include "store/spool.h"
#include "support/doctor_lines.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/sqlite_probe.h"
#include "support/tcp_server.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::line_text;
using testing::line_texts;
using testing::TcpServer;
using Lines = std::vector<std::string>;

class StorageChecks : public testing::HomeTest {};

// Goes through four states in turn: no file, an empty file, a file full of junk, and a real
// database without agents. All of them pass, each group with its own wording.
TEST_F(StorageChecks, RegistryFileStates) {
    EXPECT_EQ(line_text(check_registry(testing::env_home(), false)), "pass registry: no registry database (normal if never used TCP)");
    fs::create_directories(owlery());
    // Zero bytes and 4096 bytes that are no database give the same line: a registry without an
    // agents table.
    for (const std::string& content : {std::string(), std::string(4096, 'x')}) {
        testing::write_file(owlery() / ".registry", content);
        EXPECT_EQ(line_text(check_registry(testing::env_home(), false)), "pass registry: empty registry (no agents table)");
    }
    // The junk has to go first, so that the next call creates a new database instead of opening
    // that file.
    fs::remove(owlery() / ".registry");
    ASSERT_TRUE(open_registry(owlery()));
    EXPECT_EQ(line_text(check_registry(testing::env_home(), false)), "pass registry: no entries");
}

TEST_F(StorageChecks, RegistryThatCannotBeOpenedFails) {
    fs::create_directories(owlery() / ".registry");  // a directory: it exists, but no database opens there
    // Unlike a file with unusable content, which passes, a path that cannot be opened is a
    // failure. The reason after the colon is left open.
    const CheckLine line = check_registry(testing::env_home(), false);
    EXPECT_EQ(line.status, CheckStatus::Fail);
    EXPECT_TRUE(line.detail.starts_with("cannot open registry: ")) << line.detail;
}

TEST_F(StorageChecks, HealthyEntriesAnswerAndRun) {
    TcpServer one(TcpServer::Mode::Recording);
    TcpServer two(TcpServer::Mode::Recording);
    register_agent("one", one.address(), testing::running_pid());
    register_agent("two", two.address(), testing::running_pid());
    // The repair flag is on, yet healthy rows must neither be removed nor add anything to the
    // line.
    EXPECT_EQ(line_text(check_registry(testing::env_home(), true)), "pass registry: 2 entries, all healthy");
    EXPECT_EQ(one.received(1), Lines{""});  // probed: connected and closed, nothing sent
}

// The line of a repair run gives the counts from before the cleanup and then what was removed: 1
// alive, 1 stale, cleaned 1. Only the next run shows the registry as it now stands, with one
// healthy entry.
TEST_F(StorageChecks, DeadEntryIsStaleAndFixRemovesIt) {
    TcpServer listener(TcpServer::Mode::Recording);
    register_agent("alive", listener.address(), testing::running_pid());
    register_agent("gone", testing::refusing_address(), testing::ended_pid());
    EXPECT_EQ(line_text(check_registry(testing::env_home(), false)), "warn registry: 1 alive, 1 stale");
    EXPECT_EQ(registry_ids(), (Lines{"alive", "gone"}));
    EXPECT_EQ(line_text(check_registry(testing::env_home(), true)), "warn registry: 1 alive, 1 stale -- cleaned 1");
    EXPECT_EQ(registry_ids(), Lines{"alive"});
    EXPECT_EQ(line_text(check_registry(testing::env_home(), false)), "pass registry: 1 entries, all healthy");
}

TEST_F(StorageChecks, RowsThatDoNotReadAreLeftOutOfTheCount) {
    TcpServer listener(TcpServer::Mode::Recording);
    register_agent("healthy", listener.address(), testing::running_pid());
    // A pid below zero or in text form, an address or an id that is not text: none of them reads.
    const std::string dead = std::to_string(testing::ended_pid());
    // The two rows with a blob carry an ended pid, so if they were read they would be reported as
    // stale and removed by the repair. The insert goes around register_agent, which could not
    // store such values.
    testing::SqliteProbe(owlery() / ".registry")
        .exec("INSERT INTO agents VALUES ('negative-pid', '" + listener.address() + "', -1, 's'), ('text-pid', '" +
              listener.address() + "', 'pid', 's'), ('blob-address', X'3132372E302E302E313A31', " + dead +
              ", 's'), (X'6964', '127.0.0.1:1', " + dead + ", 's')");
    // Of the five rows only the healthy one counts, and the four others do not turn the pass into
    // a warning.
    EXPECT_EQ(line_text(check_registry(testing::env_home(), true)), "pass registry: 1 entries, all healthy");
    EXPECT_EQ(registry_ids().size(), 5u);  // nothing to clean: the junk rows stay
}

TEST_F(StorageChecks, CleanupOfALockedRegistryFailsWithSqlitesMessageAndKeepsTheRow) {
    register_agent("gone", testing::refusing_address(), testing::ended_pid());
    {
        testing::SqliteProbe holder(owlery() / ".registry");
        holder.exec("BEGIN EXCLUSIVE");  // readers go on in WAL mode; the delete waits out the busy timeout
        // The stale entry is still counted, and the reason for the failure stands where the number
        // of cleaned rows would be.
        EXPECT_EQ(line_text(check_registry(testing::env_home(), true)),
                  "warn registry: 0 alive, 1 stale -- cleanup failed: database is locked");
        holder.exec("ROLLBACK");
    }
    EXPECT_EQ(registry_ids(), Lines{"gone"});
}

// An entry that does not answer counts as stale even when its process runs, but the repair removes
// a row only when the process has ended. So three rows are stale, one is cleaned and two are kept.
TEST_F(StorageChecks, UnreachableEntriesOfRunningProcessesStay) {
    register_agent("refusing", testing::refusing_address(), testing::running_pid());
    // A host name in place of a numeric address is expected to count as stale too.
    register_agent("named", "localhost:80", testing::running_pid());
    register_agent("gone", testing::refusing_address(), testing::ended_pid());
    // The line says what the cleanup did: only the row of the ended process goes.
    EXPECT_EQ(line_text(check_registry(testing::env_home(), true)), "warn registry: 0 alive, 3 stale -- cleaned 1, kept 2 (process running)");
    EXPECT_EQ(registry_ids(), (Lines{"named", "refusing"}));
}

// An exact half goes to the even neighbour: 512512 / 1024 is 500.5 and gives 500, while 513536 /
// 1024 is 501.5 and gives 502. Other values go to the nearest number, so 600000 bytes, or 585.94,
// show as 586, and 101 bytes show as 0.
TEST_F(StorageChecks, KilobytesRoundHalfToEven) {
    EXPECT_EQ(kilobytes_text(600000), "586");
    EXPECT_EQ(kilobytes_text(512512), "500");
    EXPECT_EQ(kilobytes_text(513536), "502");
    EXPECT_EQ(kilobytes_text(101), "0");
    EXPECT_EQ(kilobytes_text(1536), "2");
    EXPECT_EQ(kilobytes_text(2560), "2");
}

class SpoolCheck : public testing::HomeTest {
protected:
    // Fills the perch's spool with `count` messages whose bodies total `length` characters.
    void fill(const fs::path& perch, int count, std::int64_t length) {
        // Creates the database and its messages table, which the inserts below need. A failure
        // here ends only this helper, not the test that called it.
        ASSERT_TRUE(open_spool(perch));
        testing::SqliteProbe probe(perch / "spool.db");
        // One transaction for all inserts; otherwise SQLite would commit each row by itself, which
        // is slow for a hundred rows.
        probe.exec("BEGIN");
        for (int i = 0; i < count; ++i) {
            // The remainder is spread over the first messages so that the total is exact: 10
            // characters in 3 messages become 4, 3 and 3.
            const std::int64_t size = length / count + (i < length % count ? 1 : 0);
            probe.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('x', '" +
                       std::string(static_cast<std::size_t>(size), 'b') + "', 1)");
        }
        probe.exec("COMMIT");
    }
};

// Both limits are inclusive: 100 messages with 512000 characters, which is 500KB, still pass.
TEST_F(SpoolCheck, NoPerchesAndSpoolsAtTheLimitsPass) {
    EXPECT_EQ(line_texts(check_spools(testing::env_home(), testing::owlery_scan())), Lines{"pass spool capacity: all spools within limits"});
    testing::make_perch(owlery() / "full", testing::info_text(1));
    fill(owlery() / "full", 100, 512000);
    EXPECT_EQ(line_texts(check_spools(testing::env_home(), testing::owlery_scan())), Lines{"pass spool capacity: all spools within limits"});
}

// Either limit is enough by itself. The spool many is one message over with almost no text, and
// big holds only 3 messages but 600000 characters.
TEST_F(SpoolCheck, SpoolsPastALimitWarn) {
    testing::make_perch(owlery() / "many", testing::info_text(1));
    fill(owlery() / "many", 101, 101);
    testing::make_perch(owlery() / "big", testing::info_text(1));
    fill(owlery() / "big", 3, 600000);
    Lines lines = line_texts(check_spools(testing::env_home(), testing::owlery_scan()));
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (Lines{"warn spool:big: 3 messages, 586KB -- consider draining",
                            "warn spool:many: 101 messages, 0KB -- consider draining"}));
}

// Parked messages wait for a person: the spool's line says how many and what to do, alone or after
// the limits' words. Delivered rows that once failed are not parked.
TEST_F(SpoolCheck, ParkedMessagesWarnWithWhatToDo) {
    testing::make_perch(owlery() / "few", testing::info_text(1));
    fill(owlery() / "few", 3, 10);
    testing::make_perch(owlery() / "many", testing::info_text(1));
    fill(owlery() / "many", 101, 101);
    // Message 3 has failed as often as the first two but is delivered, so few reports 2 parked
    // messages, not 3.
    testing::SqliteProbe(owlery() / "few" / "spool.db").exec("UPDATE messages SET deferred = 3 WHERE id <= 2; UPDATE messages SET deferred = 3, delivered = 1 WHERE id = 3");
    testing::SqliteProbe(owlery() / "many" / "spool.db").exec("UPDATE messages SET deferred = 4 WHERE id = 1");
    Lines lines = line_texts(check_spools(testing::env_home(), testing::owlery_scan()));
    std::ranges::sort(lines);
    // The spool few is within the limits and its line holds only the parked part. For many the two
    // parts are joined by a semicolon, and a single message takes the singular.
    EXPECT_EQ(lines, (Lines{"warn spool:few: 2 messages parked after failed hand-overs -- see owl log few, then owl retry few",
                            "warn spool:many: 101 messages, 0KB -- consider draining; 1 message parked after failed hand-overs "
                            "-- see owl log many, then owl retry many"}));
}

// The unreadable spool gives no line, and the second perch shows that the check goes on to the
// others.
TEST_F(SpoolCheck, SpoolThatCannotBeReadIsLeftOutSilently) {
    testing::make_perch(owlery() / "junk", testing::info_text(1));
    testing::write_file(owlery() / "junk" / "spool.db", std::string(4096, 'x'));
    testing::make_perch(owlery() / "many", testing::info_text(1));
    fill(owlery() / "many", 101, 101);
    EXPECT_EQ(line_texts(check_spools(testing::env_home(), testing::owlery_scan())), Lines{"warn spool:many: 101 messages, 0KB -- consider draining"});
}

// The check finds a spool from the perch's id, not from where the scan saw the perch. For the
// nested y it looks at the flat path, so the 101 messages under x go unreported until a flat y
// exists with a full spool of its own.
TEST_F(SpoolCheck, NestedPerchOfAPlainIdIsLookedForAtTheFlatLocation) {
    testing::make_perch(owlery() / "x" / "nested" / "y", testing::info_text(1));
    fill(owlery() / "x" / "nested" / "y", 101, 101);
    EXPECT_EQ(line_texts(check_spools(testing::env_home(), testing::owlery_scan())), Lines{"pass spool capacity: all spools within limits"});
    EXPECT_FALSE(fs::exists(owlery() / "y")) << "the check created a perch";
    testing::make_perch(owlery() / "y", "");
    fill(owlery() / "y", 101, 101);
    EXPECT_EQ(line_texts(check_spools(testing::env_home(), testing::owlery_scan())), Lines{"warn spool:y: 101 messages, 0KB -- consider draining"});
}

// A flat worker perch's spool would be at a nested perch under a parent that does not exist.
TEST_F(SpoolCheck, MissingPerchIsSkippedAndNeverCreated) {
    testing::make_perch(owlery() / "scout-w1", testing::info_text(1));
    // Filled past the limit, so that a check reading the flat spool would give a warning and fail
    // the test.
    fill(owlery() / "scout-w1", 101, 101);
    EXPECT_EQ(line_texts(check_spools(testing::env_home(), testing::owlery_scan())), Lines{"pass spool capacity: all spools within limits"});
    EXPECT_FALSE(fs::exists(owlery() / "scout"));
}

}  // namespace
}  // namespace kiv
