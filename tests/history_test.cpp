// The history an agent's spool keeps: what was delivered from the messages table and what was handed
// straight over (the history table), filtered, merged over agents in time order, and forgotten past
// the retention without touching what still waits.

#include "store/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/listen.h"
#include "kiv/log.h"
#include "store/ring_exchanges.h"
#include "store/spool.h"
#include "support/case_name.h"
#include "support/home_fixture.h"
#include "support/scoped_env.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::SqliteProbe;

// Tests write through two doors and read through one. Rows of the messages table are inserted by
// plain SQL, so that a test can set any state and time, while handed-over messages go through
// store_history. What comes out is read through log_result and compared as lines of text. Ids
// within a spool count up from 1 in the order of the message() calls, which tests that pass
// arrival marks depend on.
class History : public testing::HomeTest {
protected:
    // Only builds the path and makes nothing, so a test can also use it to check that a perch does
    // not exist.
    fs::path perch(const std::string& id) const { return owlery() / id; }

    // A spool row as senders, takers and claims leave it: delivered 0 waits, 1 and 2 were delivered,
    // a negative value is a claim.
    void message(const std::string& id, const std::string& from, const std::string& body, std::int64_t at,
                 std::int64_t delivered) {
        // The insert below needs the spool's table to be there already. ASSERT_TRUE works only in
        // a function returning void, and on failure it leaves this helper, not the calling test.
        ASSERT_TRUE(open_spool(perch(id)));
        // The texts go between single quotes as they are, so `from` and `body` must hold no
        // apostrophe. The probe is a temporary, gone at the end of the statement, so it is not
        // left beside the code under test.
        SqliteProbe(perch(id) / "spool.db")
            .exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('" + from + "', '" + body +
                  "', " + std::to_string(at) + ", " + std::to_string(delivered) + ")");
    }
    // A message handed straight over, which arrived after the message `arrived_after` (as it is
    // stored when absent).
    void handed_over(const std::string& id, const std::string& from, const std::string& body, std::int64_t at,
                     std::optional<std::int64_t> arrived_after = std::nullopt) {
        ASSERT_TRUE(open_spool(perch(id)));
        // A named local, because the span in the next statement points at it and counts it as one
        // element.
        const KeptMessage kept{from, body, at, arrived_after};
        ASSERT_TRUE(store_history(perch(id), std::span(&kept, 1)));
    }

    // "time from body via[ waiting]" for each entry.
    static std::vector<std::string> shown(const std::vector<LogEntry>& entries) {
        // The time is printed as stored, with no conversion, so expected lines can be written by
        // hand. The ring part is added only when there is one: an ordinary entry ends after its
        // way of coming, or after "waiting".
        std::vector<std::string> lines;
        for (const LogEntry& entry : entries) {
            lines.push_back(std::to_string(entry.time) + " " + entry.from + ">" + entry.to + " " + entry.body + " " +
                            std::string(via_text(entry.via)) + (entry.waiting ? " waiting" : "") +
                            (entry.ring == RingPart::None ? "" : " ring:" + std::string(ring_part_text(entry.ring))));
        }
        return lines;
    }
    // It returns a value, so it can't use ASSERT_TRUE. A refused query is reported as a failure
    // here and then gives an empty list. Without that report, a case that expects no entries would
    // pass when the read itself had failed.
    std::vector<std::string> logged(const LogQuery& query) {
        const auto outcome = log_result(query);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
        return outcome ? shown(outcome->entries) : std::vector<std::string>{};
    }
};

TEST_F(History, OneAgentsHistoryHoldsWhatCameEitherWayOldestFirst) {
    message("scout", "boss", "queued, then taken", 100, 1);
    handed_over("scout", "ann", "straight from a connection", 200);
    // State 2 is a row of the messages table and yet is shown as tcp: the way of coming is told by
    // the row's state, not by the table it lies in.
    message("scout", "boss", "kept claimed, handed over directly", 300, 2);
    message("scout", "ann", "still waiting", 400, 0);
    message("scout", "ann", "being taken now", 500, -12345);
    EXPECT_EQ(logged({.id = "scout"}), (std::vector<std::string>{
                                           "100 boss>scout queued, then taken spool",
                                           "200 ann>scout straight from a connection tcp",
                                           "300 boss>scout kept claimed, handed over directly tcp",
                                           "400 ann>scout still waiting spool waiting",
                                           "500 ann>scout being taken now spool waiting",
                                       }));
}

// `expected` holds lines in the form made by shown(), in the order the log must give them, so a
// case checks the order as well as the choice of entries.
struct FilterCase {
    const char* name;
    LogQuery query;
    std::vector<std::string> expected;
};

// GoogleTest makes a new fixture object for every case, and the test body stores its messages
// again. The expected lists hold only if a case begins with no spools left from the one before.
class HistoryFilters : public History, public ::testing::WithParamInterface<FilterCase> {};

// The messages are deliberately not stored in time order across agents: beta's at 150 is written
// after alpha's at 200. Listing one agent after the other would therefore give 100, 200, 150, 300
// instead of the merged 100, 150, 200, 300.
TEST_P(HistoryFilters, KeepOnlyWhatTheyName) {
    message("alpha", "boss", "Deploy at noon", 100, 1);
    handed_over("alpha", "ann", "lunch?", 200);
    handed_over("beta", "boss", "the DEPLOY is done", 150);
    message("beta", "ann", "review please", 300, 0);
    LogQuery query = GetParam().query;
    EXPECT_EQ(logged(query), GetParam().expected);
}

// The four messages stand at 100, 150, 200 and 300. A limit of 2 drops 100 and 150 and still shows
// 200 before 300, so the limit chooses from the newest end but does not reverse the list. As a
// LIKE wildcard "%" would match all four bodies; as plain text it is in none. With both a sender
// and a text given, an entry must satisfy both: ann wrote two messages, and only one has "lunch".
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryFilters,
    ::testing::Values(
        FilterCase{"EveryAgentMergedInTime", {},
                   {"100 boss>alpha Deploy at noon spool", "150 boss>beta the DEPLOY is done tcp",
                    "200 ann>alpha lunch? tcp", "300 ann>beta review please spool waiting"}},
        FilterCase{"FromOneSender", {.from = "boss"},
                   {"100 boss>alpha Deploy at noon spool", "150 boss>beta the DEPLOY is done tcp"}},
        FilterCase{"SinceAndUntilBothInclusive", {.since = 150, .until = 200},
                   {"150 boss>beta the DEPLOY is done tcp", "200 ann>alpha lunch? tcp"}},
        FilterCase{"GrepInAnyCase", {.grep = "deploy"},
                   {"100 boss>alpha Deploy at noon spool", "150 boss>beta the DEPLOY is done tcp"}},
        FilterCase{"GrepIsTextNotAPattern", {.grep = "%"}, {}},
        FilterCase{"LimitKeepsTheNewestInOrder", {.limit = 2},
                   {"200 ann>alpha lunch? tcp", "300 ann>beta review please spool waiting"}},
        FilterCase{"OneAgentWithLimit", {.id = "alpha", .limit = 1}, {"200 ann>alpha lunch? tcp"}},
        FilterCase{"SenderAndTextTogether", {.from = "ann", .grep = "LUNCH"}, {"200 ann>alpha lunch? tcp"}}),
    testing::CaseName());

// beta is stored first and still comes last, so at an equal time the agent's id decides, not which
// spool was made first. Within alpha, a1 stays before a2 because it arrived first.
TEST_F(History, TheSameSecondOrdersByAgentThenByArrival) {
    handed_over("beta", "x", "b1", 100);
    handed_over("alpha", "x", "a1", 100);
    handed_over("alpha", "x", "a2", 100);
    EXPECT_EQ(logged({}), (std::vector<std::string>{"100 x>alpha a1 tcp", "100 x>alpha a2 tcp", "100 x>beta b1 tcp"}));
}

// One sequence over both tables: a message handed over stands where it arrived among the spool's
// messages, whatever the times say (a sender's clock may be behind, and a second holds many).
TEST_F(History, MessagesComeInTheOrderTheyArrivedWhicheverWayTheyCame) {
    message("scout", "a", "stored first", 100, 1);                 // id 1
    message("scout", "a", "stored while handed was handed over", 100, 1);  // id 2
    // The mark must be given here, since message 2 is stored already. Left out, the mark would be
    // 2 and the entry would stand after that message instead of before it.
    handed_over("scout", "b", "handed", 100, 1);                   // arrived after id 1
    message("scout", "a", "stored by a sender whose clock is behind", 99, 0);  // id 3
    // With no mark given it takes the highest message id so far, 3, and so follows message 3
    // although its time, 98, is the lowest of them.
    handed_over("scout", "b", "handed last", 98);                 // arrived after id 3
    // Within one spool the position is the message id, or the mark for a handed-over one, and at
    // the same number the spool's message goes first: 1, then the mark 1, then 2, 3 and the mark
    // 3. The times read 100, 100, 100, 99, 98, so sorting by time would turn the list round.
    EXPECT_EQ(logged({.id = "scout"}), (std::vector<std::string>{
                                           "100 a>scout stored first spool",
                                           "100 b>scout handed tcp",
                                           "100 a>scout stored while handed was handed over spool",
                                           "99 a>scout stored by a sender whose clock is behind spool waiting",
                                           "98 b>scout handed last tcp",
                                       }));
    // "Newest" means last to arrive: the two entries kept have the lowest times of the five.
    EXPECT_EQ(logged({.id = "scout", .limit = 2}),
              (std::vector<std::string>{"99 a>scout stored by a sender whose clock is behind spool waiting",
                                        "98 b>scout handed last tcp"}));
    // The newest so many of what the filter keeps, from both tables at once.
    EXPECT_EQ(logged({.id = "scout", .grep = "handed", .limit = 2}),
              (std::vector<std::string>{"100 a>scout stored while handed was handed over spool",
                                        "98 b>scout handed last tcp"}));
}

// A history kept before arrival marks is read in the order it was shown in (by time, at the same
// second the spool's messages first), and gains the marks, so that what comes later follows it.
TEST_F(History, AHistoryKeptBeforeArrivalMarksKeepsItsOrderAndGainsThem) {
    message("scout", "a", "stored at 100", 100, 1);
    message("scout", "a", "stored at 200", 200, 1);
    // The table is made by hand without the arrived_after column, and before the first handed_over
    // of this test, which would otherwise have created the history table in its present form.
    SqliteProbe(perch("scout") / "spool.db")
        .exec("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
              "created_at INTEGER NOT NULL);"
              "INSERT INTO history (from_id, body, created_at) VALUES ('b', 'handed at 50', 50), ('b', 'handed at 100', 100),"
              " ('b', 'handed at 300', 300)");
    // This write is what brings the older table up to date: store_history must add the marks to
    // the three rows already there before its own row can be placed after them.
    handed_over("scout", "c", "handed now", 400);
    EXPECT_EQ(logged({.id = "scout"}), (std::vector<std::string>{
                                           "50 b>scout handed at 50 tcp",
                                           "100 a>scout stored at 100 spool",
                                           "100 b>scout handed at 100 tcp",
                                           "200 a>scout stored at 200 spool",
                                           "300 b>scout handed at 300 tcp",
                                           "400 c>scout handed now tcp",
                                       }));
    // A mark is the id of the last message that came no later than the row. Message 1 is at 100
    // and message 2 at 200, so the row at 50 gets 0, the one at 100 gets 1 and the one at 300 gets
    // 2. The new row gets 2 as the highest id at that moment.
    EXPECT_EQ(SqliteProbe(perch("scout") / "spool.db").value("SELECT group_concat(arrived_after, ',') FROM history"),
              "0,1,2,2");
}

// A ring's question, taken from the spool or handed straight over, comes under its asker's id, with
// its answer after it when one came; what no exchange names stays as it came.
TEST_F(History, ARingsQuestionComesUnderItsAskerWithItsAnswerAfterIt) {
    message("scout", "boss-ring-7-0", "queued question", 100, 1);
    handed_over("scout", "boss-ring-7-1", "handed question", 200);
    // No exchange is noted for this id, so the entry below keeps the ring's own id as its sender
    // and has no ring part.
    message("scout", "boss-ring-7-2", "unnoted question", 300, 1);
    ASSERT_TRUE(note_ring_question(perch("scout"), "boss-ring-7-0", "boss", 100));
    ASSERT_TRUE(note_ring_question(perch("scout"), "boss-ring-7-1", "boss", 200));
    ASSERT_TRUE(note_ring_answer(perch("scout"), "boss-ring-7-0", "the answer", false, 150));
    // An answer to a ring that was never noted is accepted without an error and adds no entry to
    // the log.
    ASSERT_TRUE(note_ring_answer(perch("scout"), "no-such-ring", "lost", true, 150));
    // The answer is no row of its own in either message table. It is shown right after its
    // question with sender and receiver exchanged, and with the question's way of coming: "spool"
    // here.
    EXPECT_EQ(logged({.id = "scout"}), (std::vector<std::string>{
                                           "100 boss>scout queued question spool ring:question",
                                           "150 scout>boss the answer spool ring:answer",
                                           "200 boss>scout handed question tcp ring:question",
                                           "300 boss-ring-7-2>scout unnoted question spool",
                                       }));
    // A question that still waits when its ring gives up is the asker's ordinary message from then on.
    message("scout", "boss-ring-8-0", "waiting question", 400, 0);
    ASSERT_TRUE(note_ring_question(perch("scout"), "boss-ring-8-0", "boss", 400));
    // True means that a waiting row was renamed. The entry then comes without "ring:question",
    // although the exchange was noted just before: the new sender id no longer matches the noted
    // one.
    EXPECT_EQ(name_the_asker(perch("scout"), "boss-ring-8-0", "boss"), true);
    // The question is in the history table and waits nowhere, so there is nothing to rename, and
    // that is answered with false rather than an error.
    EXPECT_EQ(name_the_asker(perch("scout"), "boss-ring-7-1", "boss"), false) << "handed over already";
    EXPECT_EQ(logged({.id = "scout", .since = 400}), std::vector<std::string>{"400 boss>scout waiting question spool waiting"});
}

TEST_F(History, ReadingCreatesNothingAndNamesWhatItCannotRead) {
    fs::create_directories(perch("quiet"));  // a perch that never had a spool
    fs::create_directories(perch("broken"));
    {
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before the log is read.
        std::ofstream(perch("broken") / "spool.db") << "this is not a database, and long enough to tell so";
    }
    handed_over("fine", "x", "kept", 100);
    // Over all agents, one spool that cannot be read does not fail the query. Its id is listed in
    // `unreadable` and the others are still shown. A perch without a spool, like "quiet", counts
    // as empty and is not listed.
    const auto outcome = log_result({});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(shown(outcome->entries), (std::vector<std::string>{"100 x>fine kept tcp"}));
    ASSERT_EQ(outcome->unreadable.size(), 1u);
    EXPECT_EQ(outcome->unreadable[0].id, "broken");
    EXPECT_FALSE(fs::exists(perch("quiet") / "spool.db"));

    // Asked for by its id, the same spool is an error, since there is nothing else to show.
    const auto one = log_result({.id = "broken"});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, ErrorCode::Storage);
    EXPECT_EQ(log_result({.id = "ghost"}).error().code, ErrorCode::NoPerch);
    // An id that is no plain name is refused as bad input, told apart from a good name that has no
    // perch.
    EXPECT_EQ(log_result({.id = "../x"}).error().code, ErrorCode::InvalidInput);
    EXPECT_FALSE(fs::exists(perch("ghost")));
}

TEST_F(History, ForgettingTakesWhatWasDeliveredBeforeTheCutoffAndNothingThatWaits) {
    message("scout", "a", "old, taken", 100, 1);
    message("scout", "a", "old, handed over", 100, 2);
    // Any state above 0 counts as delivered, including numbers other than 1 and 2, so this row is
    // forgotten as well.
    message("scout", "a", "old, delivered by another program", 100, 7);
    handed_over("scout", "a", "old, straight over", 100);
    message("scout", "a", "old, still waiting", 100, 0);
    message("scout", "a", "old, being taken", 100, -99);
    message("scout", "a", "new, taken", 500, 1);
    handed_over("scout", "a", "new, straight over", 500);

    const auto forgotten = forget_history_before(perch("scout"), 200);
    ASSERT_TRUE(forgotten);
    // Three rows of the messages table, with states 1, 2 and 7, and one of the history table. The
    // rows with 0 and -99 are just as old but stay, since they are not yet delivered.
    EXPECT_EQ(*forgotten, 4);
    EXPECT_EQ(logged({.id = "scout"}), (std::vector<std::string>{
                                           "100 a>scout old, still waiting spool waiting",
                                           "100 a>scout old, being taken spool waiting",
                                           "500 a>scout new, taken spool",
                                           "500 a>scout new, straight over tcp",
                                       }));
    // Running it again finds nothing more to take, and that is a success with a count of 0.
    EXPECT_EQ(forget_history_before(perch("scout"), 200), 0);
}

// The whole log read a page of each spool at a time is the log read whole, entry for entry: spools
// far longer than a page, with messages of both kinds interleaved in one of them, a ring's answer
// beside its question, a filter, and a reader that stops early.
TEST_F(History, TheLogReadAPageAtATimeIsTheLogReadWhole) {
    // These three calls also create the tables, including the history table with its arrived_after
    // column, which the plain inserts in the loop need.
    message("scout", "a", "first", 100, 1);
    handed_over("scout", "a", "second", 100);
    message("boss", "b", "first of boss", 100, 1);
    SqliteProbe scout(perch("scout") / "spool.db");
    SqliteProbe boss(perch("boss") / "spool.db");
    for (int i = 0; i < 600; ++i) {
        // Seven rounds share one second, so many entries have equal times, and a page can end in
        // the middle of such a group. A reader that went on from the time alone would then skip or
        // repeat entries.
        const std::string at = std::to_string(1000 + i / 7);
        scout.exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'm" + std::to_string(i) +
                   "', " + at + ", 1)");
        // The mark is the id of the message inserted just before, which gives the order m0, h0,
        // m1, h1 and so on within the scout's spool.
        scout.exec("INSERT INTO history (from_id, body, created_at, arrived_after) VALUES ('b', 'h" + std::to_string(i) +
                   "', " + at + ", (SELECT MAX(id) FROM messages))");
        if (i % 2 == 0) {
            // Of the boss's 300 rows every second one waits: i = 0 is delivered, 2 waits, 4 is
            // delivered. Pages thus hold both kinds.
            boss.exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('c', 'n" + std::to_string(i) +
                      "', " + at + ", " + (i % 4 == 0 ? "1" : "0") + ")");
        }
    }
    ASSERT_TRUE(note_ring_question(perch("scout"), "owl-ring-1", "boss", 1200));
    message("scout", "owl-ring-1", "are you there?", 1200, 1);
    ASSERT_TRUE(note_ring_answer(perch("scout"), "owl-ring-1", "yes", true, 1201));

    // The entry is stored before the size is compared, so with stop_after 10 the tenth is kept and
    // the callback then returns false (10 < 10), which ends the reading. The default SIZE_MAX is
    // never reached.
    const auto streamed = [&](const LogQuery& query, std::size_t stop_after = SIZE_MAX) {
        std::vector<LogEntry> entries;
        const auto unreadable = each_log_entry(testing::env_home(), query, [&](const LogEntry& entry) {
            entries.push_back(entry);
            return entries.size() < stop_after;
        });
        EXPECT_TRUE(unreadable && unreadable->empty());
        return shown(entries);
    };
    for (const LogQuery& query : {LogQuery{}, LogQuery{.grep = "1"}, LogQuery{.from = "b"}, LogQuery{.since = 1050}}) {
        const auto whole = logged(query);
        // Two empty lists would be equal too, so the comparison below proves something only when
        // the query finds entries.
        EXPECT_GT(whole.size(), 0u);
        EXPECT_EQ(streamed(query), whole);
    }
    // The three messages stored first, 600 of each kind for the scout, 300 for the boss, then the
    // ring's question and its answer: 1505 entries.
    EXPECT_EQ(logged({}).size(), 1 + 1 + 1 + 600 + 600 + 300 + 2u);
    const auto first_ten = streamed({}, 10);
    const auto all = logged({});
    // Stopping early gives the oldest ten, the start of the log, unlike a limit, which keeps the
    // newest.
    EXPECT_EQ(first_ten, std::vector<std::string>(all.begin(), all.begin() + 10));
}

// A long history is forgotten in several short writes rather than one long one, and all of it goes:
// far more old rows than one write takes, in each table, beside a few that stay.
TEST_F(History, ALongHistoryIsForgottenWhole) {
    message("scout", "a", "new, taken", 500, 1);
    handed_over("scout", "a", "new, straight over", 500);
    SqliteProbe probe(perch("scout") / "spool.db");
    // The recursive query counts from 1 to 4500 and inserts one row for each number, in one
    // statement instead of thousands.
    probe.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
               "INSERT INTO messages (from_id, body, created_at, delivered) SELECT 'a', 'old', 100, 1 FROM n");
    // These rows are given no arrived_after. They must be forgotten like those that have one.
    probe.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
               "INSERT INTO history (from_id, body, created_at) SELECT 'a', 'old', 100 FROM n");
    const auto forgotten = forget_history_before(perch("scout"), 200);
    ASSERT_TRUE(forgotten) << forgotten.error().text();
    // The count is the sum over all the writes and both tables, 2 x 4500, not that of the last
    // write.
    EXPECT_EQ(*forgotten, 9000);
    EXPECT_EQ(logged({.id = "scout"}), (std::vector<std::string>{"500 a>scout new, taken spool",
                                                                 "500 a>scout new, straight over tcp"}));
}

// A long history costs neither the count of what waits nor the look for what to forget: forgetting
// leaves the spool indexed, and the count of waiting messages reads by the index, not row by row.
TEST_F(History, ForgettingIndexesTheSpoolSoThatCountingReadsNoLongHistory) {
    message("scout", "a", "taken", 100, 1);
    // The cutoff, 50, lies before the only message, so nothing is forgotten. The indexes must be
    // made even then.
    ASSERT_TRUE(forget_history_before(perch("scout"), 50));
    SqliteProbe probe(perch("scout") / "spool.db");
    // The whole list of names is compared, so an index added to the spool has to be added here
    // too. There is no history table yet, and so no index for one.
    EXPECT_EQ(probe.rows("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"messages_by_state", "messages_by_time"}));
    const auto plan = probe.rows("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM messages WHERE " + std::string(PENDING_CONDITION));
    ASSERT_EQ(plan.size(), 1u);
    // The match is on SQLite's exact words. A plan that reads from the index alone says "USING
    // COVERING INDEX" and would not match, although it reads no table rows either.
    EXPECT_NE(plan[0].find("USING INDEX messages_by_state"), std::string::npos) << plan[0];

    handed_over("scout", "a", "straight over", 100);  // the spool gains a history: indexed at the next forgetting
    ASSERT_TRUE(forget_history_before(perch("scout"), 50));
    EXPECT_EQ(probe.rows("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"history_by_arrival", "history_by_time", "messages_by_state", "messages_by_time"}));
    // A writer that knows nothing of the indexes (another kind of agent) is served by them all the same.
    probe.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'waits', 100)");
    // The insert names no state, so the column's default makes the row a waiting one. The message
    // stored first has state 1 and is not counted.
    EXPECT_EQ(pending_count(perch("scout")).value(), 1);
}

TEST_F(History, TheHistoryTableLeavesTheMessagesTableAndItsCountsAlone) {
    handed_over("scout", "a", "straight over", 100);
    EXPECT_EQ(pending_count(perch("scout")), 0);
    const auto stats = spool_stats(perch("scout"));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->message_count, 0);
    SqliteProbe probe(perch("scout") / "spool.db");
    // SQLite keeps the text of a table's definition and rewrites it when a column is added, so
    // equal text shows that storing a history has left the messages table's columns as they were.
    EXPECT_EQ(probe.rows("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              (std::vector<std::string>{testing::stored_schema(SPOOL_SCHEMA)}));
}

struct RetentionCase {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::int64_t> days;  // absent: refused
};

// Needs no home directory: history_retention is given nothing but the environment variable.
class HistoryRetention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(HistoryRetention, IsWholeDaysFromTheVariable) {
    // An absent value and an empty one are separate cases here, and both must lead to the default.
    testing::ScopedEnv env{{std::string(HISTORY_DAYS_VARIABLE), GetParam().value}};
    const auto retention = history_retention();
    if (!GetParam().days) {
        ASSERT_FALSE(retention);
        EXPECT_EQ(retention.error().code, ErrorCode::InvalidInput);
        EXPECT_NE(retention.error().message.find("KIV_HISTORY_DAYS must be a whole number of days"), std::string::npos);
        return;
    }
    ASSERT_TRUE(retention) << retention.error().message;
    EXPECT_EQ(*retention, std::chrono::days(*GetParam().days));
}

// Whole numbers from 0 to 36500 are taken, both ends included, and 36501 is refused rather than
// cut down. Unset and empty give 30, while 0 is a real value and must not be mistaken for "not
// set". The text is not trimmed, so " 7" is refused.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryRetention,
                         ::testing::Values(RetentionCase{"Unset", std::nullopt, 30}, RetentionCase{"Empty", "", 30},
                                           RetentionCase{"AWeek", "7", 7}, RetentionCase{"None", "0", 0},
                                           RetentionCase{"Longest", "36500", 36500},
                                           RetentionCase{"TooLong", "36501", std::nullopt},
                                           RetentionCase{"Negative", "-1", std::nullopt},
                                           RetentionCase{"Fraction", "1.5", std::nullopt},
                                           RetentionCase{"Word", "week", std::nullopt},
                                           RetentionCase{"Spaced", " 7", std::nullopt}),
                         testing::CaseName());

struct TimeCase {
    const char* name;
    const char* text;
    std::optional<std::int64_t> seconds;  // absent: refused
};

class LogTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LogTime, ReadsDaysTimesAndAges) {
    // A fixed present makes the ages exact: "90s" must give 1800000000 - 90 = 1799999910 whenever
    // the test runs.
    constexpr std::int64_t now = 1'800'000'000;
    const auto parsed = parse_log_time(GetParam().text, now);
    if (!GetParam().seconds) {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, ErrorCode::InvalidInput);
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, *GetParam().seconds);
}

// A day alone means its first second in UTC, 1797465600. Half past nine adds 34200 and gives
// 1797499800, the same with "Z" or with no zone at all. An offset is taken off the local time:
// 10:30 at +01:00 and 04:30 at -05:00 are both 09:30 UTC. An age needs a number without a sign and
// a known unit, and a day must exist in the calendar.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTime,
    ::testing::Values(TimeCase{"Day", "2026-12-17", 1797465600}, TimeCase{"UtcTime", "2026-12-17T09:30:00Z", 1797499800},
                      TimeCase{"WithoutSeconds", "2026-12-17T09:30", 1797499800},
                      TimeCase{"SpaceForT", "2026-12-17 09:30:05", 1797499805},
                      TimeCase{"Offset", "2026-12-17T10:30:00+01:00", 1797499800},
                      TimeCase{"NegativeOffset", "2026-12-17T04:30-05:00", 1797499800},
                      TimeCase{"Seconds", "90s", 1'800'000'000 - 90}, TimeCase{"Minutes", "15m", 1'800'000'000 - 900},
                      TimeCase{"Hours", "2h", 1'800'000'000 - 7200}, TimeCase{"Days", "7d", 1'800'000'000 - 604800},
                      TimeCase{"Weeks", "2w", 1'800'000'000 - 1209600}, TimeCase{"NoSuchDay", "2026-02-30", std::nullopt},
                      TimeCase{"BadHour", "2026-12-17T24:00Z", std::nullopt},
                      TimeCase{"UnknownUnit", "3y", std::nullopt}, TimeCase{"NoNumber", "h", std::nullopt},
                      TimeCase{"NegativeAge", "-5m", std::nullopt}, TimeCase{"Word", "yesterday", std::nullopt},
                      TimeCase{"TrailingText", "2026-12-17Tnoon", std::nullopt}, TimeCase{"Empty", "", std::nullopt}),
    testing::CaseName());

}  // namespace
}  // namespace kiv
