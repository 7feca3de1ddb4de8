// Following the log as it grows (LogFollower): each message once, from whichever table of its spool it
// comes, from perches made later too, the past first when the query asks for it, a ring's answer when
// it comes, and a spool made anew followed from its start.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "kiv/log.h"
#include "store/history.h"
#include "store/ring_exchanges.h"
#include "store/spool.h"
#include "support/case_name.h"
#include "support/home_fixture.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SqliteProbe;

class LogFollow : public testing::HomeTest {
protected:
    fs::path perch(const std::string& id) const { return owlery() / id; }

    // A spool row committed at once as it stands: waiting (0), or taken (1).
    void message(const std::string& id, const std::string& from, const std::string& body, std::int64_t delivered = 0) {
        ASSERT_TRUE(open_spool(perch(id)));
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        SqliteProbe(perch(id) / "spool.db")
            .exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('" + from + "', '" + body + "', " +
                  std::to_string(now.count()) + ", " + std::to_string(delivered) + ")");
    }
    // A message a listener handed straight over.
    void handed_over(const std::string& id, const std::string& from, const std::string& body, std::int64_t at = 100) {
        fs::create_directories(perch(id));
        ASSERT_TRUE(open_spool(perch(id)));
        const KeptMessage kept{from, body, at};
        ASSERT_TRUE(store_history(perch(id), std::span(&kept, 1)));
    }

    // "from>to body via[ waiting][ ring:part]" for each entry.
    static std::vector<std::string> shown(const std::vector<LogEntry>& entries) {
        std::vector<std::string> lines;
        for (const LogEntry& entry : entries) {
            lines.push_back(entry.from + ">" + entry.to + " " + entry.body + " " + std::string(via_text(entry.via)) +
                            (entry.waiting ? " waiting" : "") +
                            (entry.ring == RingPart::None ? "" : " ring:" + std::string(ring_part_text(entry.ring))));
        }
        return lines;
    }
    // What the follower gives next, waiting at most a minute (nothing when nothing came).
    static std::vector<std::string> next(LogFollower& follower) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        return shown(follower.next([&] { return std::chrono::steady_clock::now() >= deadline; }).entries);
    }
    static LogFollower started(const LogQuery& query) {
        auto follower = LogFollower::start(query);
        if (!follower) throw std::runtime_error(follower.error().message);
        return std::move(*follower);
    }
};

// What the spools held at the start is behind the follower; each message that comes is given once,
// in the state it had when it came: one that waited and was then taken is not given again, nor one
// that waits still when the newer ones around it are forgotten, and what the history table keeps
// comes as well.
TEST_F(LogFollow, GivesEachMessageOnceFromTheStartOnWhicheverWayItCame) {
    message("scout", "boss", "before the start", 1);
    handed_over("scout", "ann", "also before");
    LogFollower follower = started({});
    EXPECT_TRUE(follower.take_past().entries.empty());

    message("scout", "boss", "waits");
    EXPECT_EQ(next(follower), std::vector<std::string>{"boss>scout waits spool waiting"});
    message("scout", "boss", "queued, then taken");
    EXPECT_EQ(next(follower), std::vector<std::string>{"boss>scout queued, then taken spool waiting"});
    SqliteProbe(perch("scout") / "spool.db").exec("UPDATE messages SET delivered = 1 WHERE body = 'queued, then taken'");
    handed_over("scout", "ann", "straight over");
    EXPECT_EQ(next(follower), std::vector<std::string>{"ann>scout straight over tcp"});
    // The newest rows of both tables forgotten, an older one still waiting: only what comes after is new.
    ASSERT_TRUE(forget_history_before(perch("scout"), INT64_MAX));
    message("scout", "boss", "after the forgetting");
    EXPECT_EQ(next(follower), std::vector<std::string>{"boss>scout after the forgetting spool waiting"});
}

// A perch made after the start, flat or nested, is followed from its first message; a ring's
// temporary perch, which holds only an answer, is not followed.
TEST_F(LogFollow, FollowsAPerchMadeLaterFromItsFirstMessage) {
    message("scout", "boss", "before the start");
    LogFollower follower = started({});
    message("boss-ring-7-0", "scout", "an answer");
    message("late", "boss", "first");
    message("late", "boss", "second");
    ASSERT_TRUE(insert_message(owlery() / "scout" / "nested" / "scout-w1", "boss", "to a worker"));
    std::vector<std::string> given;
    while (given.size() < 3) {
        const std::vector<std::string> more = next(follower);
        if (more.empty()) break;
        given.insert(given.end(), more.begin(), more.end());
    }
    std::ranges::sort(given);
    EXPECT_EQ(given, (std::vector<std::string>{"boss>late first spool waiting", "boss>late second spool waiting",
                                               "boss>scout-w1 to a worker spool waiting"}));
}

struct PastCase {
    const char* name;
    LogQuery query;
    std::vector<std::string> past;
    std::vector<std::string> then;  // of the three messages that come, in any order
};

class LogFollowPast : public LogFollow, public ::testing::WithParamInterface<PastCase> {};

// With --since or --limit the matches so far come first, as the log gives them; the filters hold for
// what comes as well.
TEST_P(LogFollowPast, GivesThePastTheQueryAsksForThenWhatComes) {
    handed_over("alpha", "boss", "old", 100);
    handed_over("beta", "ann", "older but later", 200);
    handed_over("alpha", "ann", "newest", 300);
    LogFollower follower = started(GetParam().query);
    EXPECT_EQ(shown(follower.take_past().entries), GetParam().past);
    // Every case takes the last: what the others give comes before it or with it.
    message("alpha", "ann", "from ann");
    message("beta", "boss", "from boss");
    message("alpha", "boss", "last");
    std::vector<std::string> given;
    while (given.size() < GetParam().then.size()) {
        const std::vector<std::string> more = next(follower);
        if (more.empty()) break;
        given.insert(given.end(), more.begin(), more.end());
    }
    std::ranges::sort(given);
    EXPECT_EQ(given, GetParam().then);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFollowPast,
    ::testing::Values(
        PastCase{"SinceGivesThePastInTime", {.since = 150},
                 {"ann>beta older but later tcp", "ann>alpha newest tcp"},
                 {"ann>alpha from ann spool waiting", "boss>alpha last spool waiting", "boss>beta from boss spool waiting"}},
        PastCase{"LimitGivesTheNewest", {.limit = 1}, {"ann>alpha newest tcp"},
                 {"ann>alpha from ann spool waiting", "boss>alpha last spool waiting", "boss>beta from boss spool waiting"}},
        PastCase{"OneAgentsFromOneSender", {.id = "alpha", .from = "boss", .since = 0}, {"boss>alpha old tcp"},
                 {"boss>alpha last spool waiting"}},
        PastCase{"FromOneSenderFromNowOn", {.from = "boss"}, {},
                 {"boss>alpha last spool waiting", "boss>beta from boss spool waiting"}}),
    testing::CaseName());

// A question comes under its asker, and its answer when it comes; an answer to a question the
// follower never gave does not come alone.
TEST_F(LogFollow, GivesARingsAnswerWhenItComes) {
    handed_over("scout", "boss-ring-7-0", "asked before the start");
    ASSERT_TRUE(note_ring_question(perch("scout"), "boss-ring-7-0", "boss", 100));
    LogFollower follower = started({});
    ASSERT_TRUE(note_ring_question(perch("scout"), "boss-ring-7-1", "boss", 100));
    handed_over("scout", "boss-ring-7-1", "are you there?");
    EXPECT_EQ(next(follower), std::vector<std::string>{"boss>scout are you there? tcp ring:question"});
    ASSERT_TRUE(note_ring_answer(perch("scout"), "boss-ring-7-0", "late for the first", true, 150));
    ASSERT_TRUE(note_ring_answer(perch("scout"), "boss-ring-7-1", "here", true, 150));
    EXPECT_EQ(next(follower), std::vector<std::string>{"scout>boss here tcp ring:answer"});
    message("scout", "ann", "after the answer");
    EXPECT_EQ(next(follower), std::vector<std::string>{"ann>scout after the answer spool waiting"});
}

// A perch removed and made again has a new spool, whose ids start again: it is followed from its start.
TEST_F(LogFollow, FollowsASpoolMadeAnewFromItsStart) {
    for (const char* body : {"one", "two", "three"}) message("scout", "boss", body);
    LogFollower follower = started({.id = "scout"});
    fs::remove_all(perch("scout"));
    message("scout", "ann", "in the new spool");
    EXPECT_EQ(next(follower), std::vector<std::string>{"ann>scout in the new spool spool waiting"});
}

// The errors are the log's; a spool of every agent's that cannot be read is named and left out.
TEST_F(LogFollow, TellsWhatCannotBeFollowed) {
    fs::create_directories(perch("broken"));
    std::ofstream(perch("broken") / "spool.db") << "this is not a database, and long enough to tell so";
    message("fine", "boss", "kept");
    auto every = LogFollower::start({.since = 0});
    ASSERT_TRUE(every);
    const LogOutcome past = every->take_past();
    EXPECT_EQ(shown(past.entries), std::vector<std::string>{"boss>fine kept spool waiting"});
    ASSERT_EQ(past.unreadable.size(), 1u);
    EXPECT_EQ(past.unreadable[0].id, "broken");

    EXPECT_EQ(LogFollower::start({.id = "broken"}).error().code, ErrorCode::Storage);
    EXPECT_EQ(LogFollower::start({.id = "ghost"}).error().code, ErrorCode::NoPerch);
    EXPECT_EQ(LogFollower::start({.id = "../x"}).error().code, ErrorCode::InvalidInput);
    EXPECT_FALSE(fs::exists(perch("ghost")));
}

}  // namespace
}  // namespace kiv
