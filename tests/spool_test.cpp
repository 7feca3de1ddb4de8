/*
 * Tests the message spool of a perch, a SQLite database in WAL mode, through the store's own
 * functions and, beside them, through a SqliteProbe on the same file. The probe plants rows, holds
 * locks and reads back what was really stored. The fixture starts with no perch at all, because
 * inserting creates one while counting and reading must not. Later tests cover the lifetime rule,
 * damaged or blocked files, and writers that compete as connections, threads and processes.
 */
#include "store/spool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/errors.h"
#include "platform/path_text.h"
#include "store/files.h"
#include "store/unix_time.h"
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/fatal.h"
#include "support/files.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::SqliteProbe;

class Spool : public ::testing::Test {
protected:
    testing::TempDir temp_;
    // Only names the path; nothing is created until a test or the store does it. Two levels are
    // absent at first, owlery and scout, so an insert has to make both.
    fs::path perch() const { return temp_.path() / "owlery" / "scout"; }
    fs::path spool_file() const { return perch() / "spool.db"; }
};

TEST_F(Spool, FirstInsertCreatesThePerchTheSpoolTheRowAndTheMarker) {
    // Read before and after the insert, the clock brackets created_at without assuming that both
    // fall in the same second.
    const std::int64_t before = unix_now();
    ASSERT_TRUE(insert_message(perch(), "boss", "hello"));
    const std::int64_t after = unix_now();

    EXPECT_TRUE(fs::is_regular_file(spool_file()));
    EXPECT_TRUE(fs::is_regular_file(perch() / ".has-messages"));
    EXPECT_EQ(fs::file_size(perch() / ".has-messages"), 0u);

    SqliteProbe probe(spool_file());
    EXPECT_EQ(probe.value("SELECT id, from_id, body, ttl_seconds, delivered, deferred FROM messages"),
              "1|boss|hello|0|0|0");
    const std::int64_t created = std::stoll(probe.value("SELECT created_at FROM messages"));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    // SQLite keeps the text of the CREATE statement in sqlite_master, so this compares the whole
    // table definition and not just the columns used above.
    EXPECT_EQ(probe.value("SELECT sql FROM sqlite_master WHERE name = 'messages'"), testing::stored_schema(SPOOL_SCHEMA));
    EXPECT_EQ(probe.value("PRAGMA journal_mode"), "wal");
}

// The caller has the transaction it asked for whether the spool is new (it is settled first: WAL,
// the schema) or ready, so that a reader's statements see one state and a writer's changes are
// stored together: a change not committed is not kept.
TEST_F(Spool, OpenedSpoolIsInATransactionWhetherNewOrReady) {
    fs::create_directories(perch());
    const auto remove_spool = [&] {
        // In WAL mode the database can have two companion files; all three go, so that no old log
        // is left beside a new database. Removing a file that is not there is no error.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(spool_file()) += suffix);
    };
    for (const Transaction kind : {Transaction::Read, Transaction::Write}) {
        // New comes first: the spool that round leaves behind is the ready one the second round
        // opens.
        for (const bool fresh : {true, false}) {
            if (fresh) remove_spool();
            auto db = open_existing_spool(perch(), kind);
            ASSERT_TRUE(db) << db.error().text();
            EXPECT_TRUE(db->in_transaction()) << (fresh ? "new" : "ready");
        }
    }
    remove_spool();
    auto writer = open_existing_spool(perch(), Transaction::Write);
    ASSERT_TRUE(writer) << writer.error().text();
    auto insert = writer->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'dropped', 0)");
    ASSERT_TRUE(insert && insert->run());
    // Assigning an error destroys the statement held here. It goes before its connection because
    // SQLite does not fully close a connection that still has a live statement, and the open
    // transaction would linger with it.
    insert = std::unexpected(DbError{});
    writer = std::unexpected(DbError{});  // closed without a commit
    // The table itself is there, since the schema was settled before the transaction began; only
    // the row was rolled back.
    EXPECT_EQ(spool_stats(perch()).value().message_count, 0) << "a change not committed is not kept";
}

TEST_F(Spool, OneInsertCountsAsOnePendingAndItsCharacters) {
    // Three characters outside ASCII: nine bytes, three characters.
    ASSERT_TRUE(insert_message(perch(), "", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"));
    // The result equals a number only when it holds that number, so an error fails this comparison
    // too.
    EXPECT_EQ(pending_count(perch()), 1);
    const auto stats = spool_stats(perch());
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->message_count, 1);
    EXPECT_EQ(stats->body_length, 3);
}

TEST_F(Spool, BodyWithANulIsStoredWhole) {
    // The lengths are given because a string built from a plain literal would end at the first
    // NUL. Six characters, the NUL and five more make the twelve bytes expected below.
    ASSERT_TRUE(insert_message(perch(), std::string("a\0z", 3), std::string("before\0after", 12)));
    SqliteProbe probe(spool_file());
    // In SQLite length() on text stops at a NUL; on a blob it counts bytes, which shows that the
    // tail was stored as well.
    EXPECT_EQ(probe.value("SELECT length(CAST(body AS BLOB)), length(CAST(from_id AS BLOB)) FROM messages"), "12|3");
}

// The marker can be deleted while the spool stays, so an insert into an existing spool has to
// write it again, not just the one that creates the spool.
TEST_F(Spool, InsertRewritesTheMarkerAfterTheAgentRemovedIt) {
    ASSERT_TRUE(insert_message(perch(), "a", "one"));
    fs::remove(perch() / ".has-messages");
    ASSERT_TRUE(insert_message(perch(), "a", "two"));
    EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
}

TEST_F(Spool, ReadingOrMarkingNeverCreatesAPerchAndSaysItIsMissing) {
    const auto failure = [](const auto& result) {
        return result ? std::string("succeeded") : std::to_string(result.error().code) + " " + result.error().message;
    };
    const std::string missing = std::to_string(SQLITE_CANTOPEN) + " no perch directory";
    EXPECT_EQ(failure(pending_count(perch())), missing);
    EXPECT_EQ(failure(spool_stats(perch())), missing);
    EXPECT_EQ(failure(pending_messages(perch())), missing);
    EXPECT_EQ(failure(newest_message_id(perch())), missing);
    EXPECT_EQ(failure(mark_delivered(perch(), 1)), missing);
    EXPECT_FALSE(fs::exists(perch()));
    EXPECT_FALSE(fs::exists(temp_.path() / "owlery"));
}

TEST_F(Spool, CountingInAPerchWithoutASpoolCreatesAnEmptyOne) {
    fs::create_directories(perch());
    EXPECT_EQ(pending_count(perch()), 0);
    EXPECT_TRUE(fs::is_regular_file(spool_file()));
    // The marker announces messages, so making an empty spool must not create it.
    EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
    const auto stats = spool_stats(perch());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->message_count, 0);
    EXPECT_EQ(stats->body_length, 0);
}

// A marker planted as a second name of a file elsewhere, or as a link to one, is replaced by a
// marker of the perch's own; the file it pointed at keeps its content.
TEST_F(Spool, MarkerNeverWritesThroughALink) {
    fs::create_directories(perch());
    const fs::path notes = temp_.path() / "notes.txt";
    testing::write_file(notes, "precious");
    // Both names now lead to the same file; opening the marker for writing would empty notes.txt.
    fs::create_hard_link(notes, perch() / ".has-messages");
    ASSERT_TRUE(insert_message(perch(), "a", "one"));
    EXPECT_EQ(testing::read_file_text(notes), "precious");
    // Down from two to one: the marker's name was given to a different file instead of being
    // written through.
    EXPECT_EQ(fs::hard_link_count(notes), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(perch() / ".has-messages")));
#ifndef _WIN32  // creating a link needs a privilege on Windows
    fs::remove(perch() / ".has-messages");
    fs::create_symlink(notes, perch() / ".has-messages");
    ASSERT_TRUE(insert_message(perch(), "a", "two"));
    EXPECT_EQ(testing::read_file_text(notes), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(perch() / ".has-messages")));
#endif
}

// What an agent takes from its spool is exactly what the pending count counts, in order of arrival.
TEST_F(Spool, PendingMessagesAreThoseCountedInOrderAndMarkingTouchesOnlyDelivered) {
    ASSERT_TRUE(insert_message(perch(), "a", "one"));
    ASSERT_TRUE(insert_message(perch(), "", "two"));
    {
        SqliteProbe probe(spool_file());
        // The planted rows get ids 3, 4 and 5. The lifetime of row 3 ran out at 1 + 5 = 6 seconds
        // after the epoch and row 4 is delivered, so neither is pending.
        probe.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('x', 'expired', 1, 5, 0)");
        probe.exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('x', 'taken', 1, 1)");
        // Row 5 stays pending: a deferred count does not hide a message, and a ttl of 0 means no
        // expiry. Its two texts are blobs, the first being b followed by a byte that is not valid
        // UTF-8.
        probe.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (X'62FF', X'6869', 9, 0, 4)");
    }
    auto pending = pending_messages(perch());
    ASSERT_TRUE(pending) << pending.error().text();
    ASSERT_EQ(pending->size(), 3u);
    EXPECT_EQ((*pending)[0].id, 1);
    EXPECT_EQ((*pending)[0].from_id, "a");
    EXPECT_EQ((*pending)[0].body, "one");
    EXPECT_EQ((*pending)[1].from_id, "");
    EXPECT_EQ((*pending)[2].from_id, "b\xEF\xBF\xBD");  // a blob another program stored, shown as text
    EXPECT_EQ((*pending)[2].body, "hi");
    EXPECT_EQ((*pending)[2].created_at, 9);
    EXPECT_EQ(static_cast<std::int64_t>(pending->size()), pending_count(perch()));

    const auto first = pending_messages(perch(), 1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().body, "one");

    ASSERT_TRUE(mark_delivered(perch(), 5));
    ASSERT_TRUE(mark_delivered(perch(), 99));  // gone already: nothing to do
    EXPECT_EQ(pending_count(perch()), 2);
    SqliteProbe probe(spool_file());
    // Only delivered went from 0 to 1; the deferred count, the time and the ttl keep the values
    // the row was planted with.
    EXPECT_EQ(probe.value("SELECT delivered, deferred, created_at, ttl_seconds FROM messages WHERE id = 5"), "1|4|9|0");
    EXPECT_FALSE(pending_messages(temp_.path() / "missing"));
    EXPECT_FALSE(fs::exists(temp_.path() / "missing"));
}

// Spools made before one or both later columns existed gain what they lack; a spool that has both
// is left as it is. Either way its rows stay and count.
class OlderSpool : public Spool, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(OlderSpool, GainsTheColumnsItLacksAndKeepsItsRows) {
    fs::create_directories(perch());
    {
        SqliteProbe probe(spool_file());
        // The parameter's second part is the tail of the column list, which is why it begins with
        // a comma when it is not empty.
        probe.exec(std::string("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                               "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0") +
                   GetParam().second + ")");
        probe.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 1)");
    }
    // The first call to open the old table through the store. Counting depends on delivered, so
    // the missing columns must be added even when the spool is opened only to count.
    EXPECT_EQ(pending_count(perch()), 1);
    ASSERT_TRUE(insert_message(perch(), "b", "new"));
    SqliteProbe probe(spool_file());
    EXPECT_EQ(probe.rows("SELECT from_id, delivered, deferred FROM messages ORDER BY id"),
              (std::vector<std::string>{"a|0|0", "b|0|0"}));
    EXPECT_EQ(probe.value("PRAGMA journal_mode"), "wal");
}

INSTANTIATE_TEST_SUITE_P(
    Tables, OlderSpool,
    ::testing::Values(std::pair{"NeitherColumn", ""},
                      std::pair{"DeliveredOnly", ", delivered INTEGER NOT NULL DEFAULT 0"},
                      std::pair{"DeferredOnly", ", deferred INTEGER NOT NULL DEFAULT 0"},
                      std::pair{"Both", ", delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0"}),
    [](const auto& test) { return std::string(test.param.first); });

// One stored row, the time at which it is counted, and the count expected. With created_at 1000
// and a ttl of 60 the message still counts at 1060 and no longer at 1061. A ttl of zero or less
// means no expiry, and a delivered value of 7 takes the row out of the count just as 1 does.
struct PendingCase {
    const char* name;
    std::int64_t created_at;
    std::int64_t ttl_seconds;
    std::int64_t delivered;
    std::int64_t now;
    std::int64_t pending;
};

class PendingRule : public Spool, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingRule, CountsUndeliveredMessagesWithinTheirLifetime) {
    ASSERT_TRUE(open_spool(perch()));
    {
        SqliteProbe probe(spool_file());
        const auto& row = GetParam();
        probe.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('a', 'b', " +
                   std::to_string(row.created_at) + ", " + std::to_string(row.ttl_seconds) + ", " +
                   std::to_string(row.delivered) + ")");
    }
    // The time is passed in instead of read from the clock, so the second on either side of the
    // limit can be tested exactly.
    EXPECT_EQ(pending_count_at(perch(), GetParam().now), GetParam().pending);
}

INSTANTIATE_TEST_SUITE_P(Rows, PendingRule,
                         ::testing::Values(PendingCase{"LastSecondOfLifetime", 1000, 60, 0, 1060, 1},
                                           PendingCase{"OneSecondLater", 1000, 60, 0, 1061, 0},
                                           PendingCase{"NoLifetime", 1000, 0, 0, 9'000'000'000, 1},
                                           PendingCase{"NegativeLifetime", 1000, -5, 0, 9'000'000'000, 1},
                                           PendingCase{"Delivered", 1000, 0, 1, 1000, 0},
                                           PendingCase{"DeliveredOtherValue", 1000, 0, 7, 1000, 0}),
                         testing::CaseName());

TEST_F(Spool, SpoolThatIsNotADatabaseGivesErrorsNotCrashes) {
    fs::create_directories(perch());
    testing::write_file(spool_file(), std::string(4096, 'x'));
    const auto inserted = insert_message(perch(), "a", "b");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().code, SQLITE_NOTADB);
    EXPECT_FALSE(pending_count(perch()));
    EXPECT_FALSE(spool_stats(perch()));
    // The marker must follow a stored message; after a failed insert it would announce one that is
    // not there.
    EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
}

TEST_F(Spool, EmptySpoolFileIsAFreshDatabase) {
    fs::create_directories(perch());
    testing::write_file(spool_file(), "");
    EXPECT_TRUE(insert_message(perch(), "a", "b"));
    EXPECT_EQ(pending_count(perch()), 1);
}

TEST_F(Spool, PerchThatCannotBeCreatedIsTheOperationsError) {
    testing::write_file(temp_.path() / "file", "");
    // A regular file stands where a directory is needed, so this path cannot be created.
    const fs::path perch_under_file = temp_.path() / "file" / "scout";
    const auto inserted = insert_message(perch_under_file, "a", "b");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().code, SQLITE_CANTOPEN);
    EXPECT_NE(inserted.error().text().find("scout"), std::string::npos) << inserted.error().text();
    EXPECT_FALSE(pending_count(perch_under_file));
    EXPECT_FALSE(spool_stats(perch_under_file));
}

TEST_F(Spool, WriterLockedOutPastTheBusyTimeoutGetsTheBusyError) {
    ASSERT_TRUE(open_spool(perch()));
    SqliteProbe holder(spool_file());
    // The spool is already set up, so the insert meets nothing but this lock, which keeps other
    // writers out.
    holder.exec("BEGIN EXCLUSIVE");
    const auto started = std::chrono::steady_clock::now();
    const auto inserted = insert_message(perch(), "a", "b");
    const auto waited = std::chrono::steady_clock::now() - started;
    holder.exec("ROLLBACK");
    ASSERT_FALSE(inserted);
    // SQLite puts extended detail above the low byte: 517, SQLITE_BUSY_SNAPSHOT, masked with 0xFF
    // gives 5, SQLITE_BUSY.
    EXPECT_EQ(inserted.error().code & 0xFF, SQLITE_BUSY);
    EXPECT_GE(waited, std::chrono::milliseconds(4500));  // it waited rather than failing at once
}

TEST_F(Spool, WriterWaitsForTheWriteLockAndStoresOnceItIsFree) {
    ASSERT_TRUE(insert_message(perch(), "a", "first"));
    SqliteProbe holder(spool_file());
    holder.exec("BEGIN IMMEDIATE");
    // Released well within the busy timeout, by a thread of this process: no start-up to wait on.
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec("COMMIT");
    });
    const auto inserted = insert_message(perch(), "b", "second");
    // Joined before any assertion, because ASSERT_TRUE returns from the test on failure and
    // destroying a thread still joinable ends the whole program.
    release.join();
    ASSERT_TRUE(inserted) << inserted.error().text();
    SqliteProbe probe(spool_file());
    EXPECT_EQ(probe.rows("SELECT body FROM messages ORDER BY id"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(Spool, ReadersSeeWhatIsCommittedWithoutWaitingForAWriter) {
    ASSERT_TRUE(insert_message(perch(), "a", "stored"));
    // With one delivered and one waiting message, the total of 2 and the pending count of 1
    // differ, so a reader that confuses them is found out.
    ASSERT_TRUE(mark_delivered(perch(), 1));
    ASSERT_TRUE(insert_message(perch(), "a", "waiting"));
    SqliteProbe writer(spool_file());
    writer.exec("BEGIN IMMEDIATE");
    // This would be id 3 and pending; the readers below must still answer 2 for the newest id and
    // 1 for the pending count.
    writer.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'uncommitted', 1)");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pending_count(perch()), 1);
    const auto stats = spool_stats(perch());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->message_count, 2);
    const auto pending = pending_messages(perch());
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1U);
    EXPECT_EQ(pending->front().body, "waiting");
    const auto newest = newest_message_id(perch());
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, std::optional<std::int64_t>(2));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));  // no busy wait
    writer.exec("COMMIT");
    EXPECT_EQ(pending_count(perch()), 2);
}

// Threads that find no spool yet race to make it (WAL mode, the table) while others read: every
// insert is stored and every count answers, on every fresh perch.
TEST_F(Spool, ConnectionsThatCreateOneSpoolTogetherAllSucceed) {
    constexpr int kPerches = 20;
    constexpr std::size_t kWriters = 3;
    for (int round = 0; round < kPerches; ++round) {
        const fs::path fresh = temp_.path() / "owlery" / ("fresh" + std::to_string(round));
        fs::create_directories(fresh);
        // Sized in advance so that each writer thread has an element of its own and the vector
        // does not grow while they run.
        std::vector<DbResult<void>> inserted(kWriters);
        DbResult<std::int64_t> counted = 0;
        {
            // The threads join at the end of this block, when the vector is destroyed; the results
            // are read only after that.
            std::vector<std::jthread> racers;
            for (std::size_t w = 0; w < kWriters; ++w) {
                racers.emplace_back([&, w] { inserted[w] = insert_message(fresh, "w", "body"); });
            }
            racers.emplace_back([&] { counted = pending_count(fresh); });
        }
        for (const auto& one : inserted) ASSERT_TRUE(one) << one.error().text();
        // The count itself may be anything from 0 to 3, depending on when it ran, so only its
        // success is checked.
        ASSERT_TRUE(counted) << counted.error().text();
        EXPECT_EQ(pending_count(fresh), static_cast<std::int64_t>(kWriters));
    }
}

TEST(UnixClock, WholeSecondsSinceTheEpochAndFatalBefore) {
    using namespace std::chrono;
    // Part of a second is dropped, not rounded: 1999 ms gives 1.
    EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1999))), 1);
    EXPECT_EQ(unix_seconds(system_clock::time_point()), 0);
    EXPECT_EQ(testing::fatal_message([] { unix_seconds(system_clock::time_point(-seconds(1))); }),
              "System clock before UNIX epoch");
    EXPECT_GT(unix_now(), 1'700'000'000);
}

TEST_F(Spool, ConcurrentWriterProcessesLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kMessagesEach = 150;
    // The spool exists before the processes start, so this tests competing inserts and not the
    // race to create it.
    ASSERT_TRUE(open_spool(perch()));
    {
        std::vector<std::unique_ptr<testing::ChildProcess>> writers;
        for (int w = 0; w < kWriters; ++w) {
            // Each process gets the perch, its name and the number of messages to send. Message 7
            // of w2 is expected as body w2-7, which the query below returns as w2:w2-7.
            writers.push_back(std::make_unique<testing::ChildProcess>(
                testing::helper_program("kiv_test_spool_writer"),
                std::vector<std::string>{*path_to_utf8(perch()), "w" + std::to_string(w), std::to_string(kMessagesEach)}));
        }
        for (auto& writer : writers) EXPECT_EQ(writer->wait(), 0);
    }
    SqliteProbe probe(spool_file());
    EXPECT_EQ(probe.value("PRAGMA integrity_check"), "ok");
    const auto bodies = probe.rows("SELECT from_id || ':' || body FROM messages");
    // A set drops repeats, so equal sizes prove that each of the 4 * 150 = 600 rows is different;
    // the loop then proves that they are the right ones.
    const std::set<std::string> distinct(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies.size(), std::size_t{kWriters * kMessagesEach});
    EXPECT_EQ(distinct.size(), bodies.size()) << "a message was stored twice";
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kMessagesEach; ++i) {
            const std::string name = "w" + std::to_string(w);
            EXPECT_TRUE(distinct.contains(name + ":" + name + "-" + std::to_string(i))) << name << " message " << i;
        }
    }
    EXPECT_EQ(pending_count(perch()), kWriters * kMessagesEach);
}

}  // namespace
}  // namespace kiv
