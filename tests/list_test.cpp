/*
 * Checks which perches list_result reports, whether as online or offline, and with what state and
 * pending count. The tests lay out perch directories under the fixture's owlery, call list_result
 * and mostly compare whole lists as text, so that an extra entry, a wrong order or a wrong field
 * fails alike. The pids written into the info files belong to a process that runs or one that has
 * ended, because being online depends on real processes. Some tests also look at the directory
 * tree afterwards, since listing must not create anything.
 */
#include "kiv/list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/spool.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;
using testing::make_perch;

// "id:state:online:is_live:pending" for each entry, for whole-list comparisons.
std::vector<std::string> lines(const std::vector<ListEntry>& entries) {
    std::vector<std::string> out;
    for (const ListEntry& e : entries) {
        // For example "scout:listener:on:-:2" is an agent that is online, is not live and has two
        // messages waiting. Online and live are separate: an ended live agent reads
        // "live:off:live:0".
        out.push_back(e.id + ":" + e.state + ":" + (e.online ? "on" : "off") + ":" + (e.is_live ? "live" : "-") + ":" +
                      std::to_string(e.pending));
    }
    return out;
}

// The pids are kept as text because info_text pastes them into the JSON as they are.
class List : public testing::HomeTest {
protected:
    std::string alive_ = std::to_string(testing::running_pid());
    std::string dead_ = std::to_string(testing::ended_pid());
};

TEST_F(List, EmptyOwleryGivesTwoEmptyLists) {
    // The flags are, in order: leave the offline list empty, keep only live agents, and include
    // psyche agents.
    const ListOutcome outcome = list_result(false, false, false);
    EXPECT_TRUE(outcome.online.empty());
    EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(List, StatesDecideWhoIsShown) {
    // Each perch is named after its state, has the ready marker and a running pid, so the state
    // alone decides whether it is shown. The states spine, touch and working appear in none of the
    // lists below.
    for (const char* state : {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}) {
        make_perch(owlery() / state, info_text(alive_, state), true);
    }
    EXPECT_EQ(lines(list_result(false, false, false).online),
              (std::vector<std::string>{"capsule:capsule:on:-:0", "listener:listener:on:-:0", "live:live:on:live:0"}));
    EXPECT_EQ(lines(list_result(false, false, true).online),
              (std::vector<std::string>{"capsule:capsule:on:-:0", "listener:listener:on:-:0", "live:live:on:live:0",
                                        "psyche:psyche:on:-:0"}));
    // Keeping only live agents wins over including psyche ones when both are asked for.
    EXPECT_EQ(lines(list_result(false, true, true).online), std::vector<std::string>{"live:live:on:live:0"});
}

// The marker comes first: without it a perch is not online even if its process runs (a), and with
// no info file either it is in neither list (d). With the marker, a perch goes offline only when
// its info gives pids and none of them runs (e, g); a running parent is enough (f). Where there is
// no numeric pid to check, the marker alone makes it online (b, c, h). The leading letters fix the
// order of the results.
TEST_F(List, OnlineRuleWithTheReadyMarkerAndThePids) {
    make_perch(owlery() / "a-no-ready-but-running", info_text(alive_));
    make_perch(owlery() / "b-ready-no-info", "", true);
    make_perch(owlery() / "c-ready-invalid-info", "{", true);
    make_perch(owlery() / "d-no-ready-no-info", "");
    make_perch(owlery() / "e-ready-all-dead", info_text(dead_, "listener", dead_), true);
    make_perch(owlery() / "f-ready-parent-alive", info_text(dead_, "listener", alive_), true);
    make_perch(owlery() / "g-live-ended", info_text(dead_, "live"), true);
    make_perch(owlery() / "h-text-pid", info_text("\"4242\""), true);

    const ListOutcome outcome = list_result(false, false, false);
    EXPECT_EQ(lines(outcome.online),
              (std::vector<std::string>{"b-ready-no-info:unknown:on:-:0", "c-ready-invalid-info:unknown:on:-:0",
                                        "f-ready-parent-alive:listener:on:-:0", "h-text-pid:listener:on:-:0"}));
    EXPECT_EQ(lines(outcome.offline),
              (std::vector<std::string>{"a-no-ready-but-running:listener:off:-:0", "e-ready-all-dead:listener:off:-:0",
                                        "g-live-ended:live:off:live:0"}));

    const ListOutcome online_only = list_result(true, false, false);
    EXPECT_EQ(lines(online_only.online), lines(outcome.online));
    EXPECT_TRUE(online_only.offline.empty());

    // Without a valid info file a perch is never live, so live_only leaves it out.
    EXPECT_EQ(lines(list_result(false, true, false).offline), std::vector<std::string>{"g-live-ended:live:off:live:0"});
    EXPECT_TRUE(list_result(false, true, false).online.empty());
}

TEST_F(List, NamesSortAsBytesAndAFlatPerchPrecedesItsNestedNamesake) {
    // In byte order capitals come before small letters, and bytes above 0x7F come last: "Ab" and
    // "B" start with 0x41 and 0x42, "a" is 0x61, and the accented name starts with 0xC3.
    for (const char* name : {"a", "B", "Ab"}) make_perch(owlery() / name, info_text(alive_), true);
    // The id is the last part of the path only, so this perch shares the id "Ab" with the flat one
    // and both are listed.
    make_perch(owlery() / "p" / "nested" / "Ab", info_text(alive_), true);
    make_perch(owlery() / path_from_utf8("\xC3\xA9t\xC3\xA9"), info_text(alive_), true);
    std::vector<std::string> ids;
    for (const ListEntry& entry : list_result(false, false, false).online) ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"Ab", "Ab", "B", "a", "\xC3\xA9t\xC3\xA9"}));  // "p" holds no agent
}

TEST_F(List, NameThatIsNotUnicodeIsShownWithAReplacementCharacter) {
    const fs::path perch = owlery() / testing::non_unicode_name();
    // A returned value is the reason why the perch could not be made. The test is then skipped,
    // because the name cannot exist there at all.
    if (const auto refused = testing::make_non_unicode_perch(perch, info_text(alive_), true)) {
        GTEST_SKIP() << "the file system refuses a name that is not valid Unicode: " << *refused;
    }
    EXPECT_EQ(lines(list_result(false, false, false).online),
              std::vector<std::string>{testing::kNonUnicodeShown + ":listener:on:-:0"});
}

TEST_F(List, PendingCountsTheSpoolAtTheIdsPerchPath) {
    make_perch(owlery() / "scout", info_text(alive_), true);
    ASSERT_TRUE(insert_message(owlery() / "scout", "x", "one"));
    ASSERT_TRUE(insert_message(owlery() / "scout", "x", "two"));
    // A nested perch whose id is neither a worker nor a psyche id is counted at the flat location.
    make_perch(owlery() / "boss" / "nested" / "odd", info_text(alive_), true);
    ASSERT_TRUE(insert_message(owlery() / "boss" / "nested" / "odd", "x", "lost in the nest"));

    // The count for "odd" looks under the owlery itself, where no such perch exists, so it is 0
    // although the nested spool holds a message.
    EXPECT_EQ(lines(list_result(false, false, false).online),
              (std::vector<std::string>{"odd:listener:on:-:0", "scout:listener:on:-:2"}));
    EXPECT_FALSE(fs::exists(owlery() / "odd")) << "counting created a perch";
}

// A flat worker perch alone: its id's perch would nest under "scout", which does not exist. Listing
// must not create it, or a send to "scout" would afterwards find a perch of an agent that never was.
TEST_F(List, ListingNeverCreatesAPerch) {
    make_perch(owlery() / "scout-w1", info_text(alive_), true);
    EXPECT_EQ(lines(list_result(false, false, false).online), std::vector<std::string>{"scout-w1:listener:on:-:0"});
    EXPECT_FALSE(fs::exists(owlery() / "scout"));
}

#ifndef _WIN32  // a name that is not valid Unicode cannot be made on Windows
TEST_F(List, PerchWhoseNameIsNotUnicodeCountsItsOwnSpool) {
    const fs::path perch = owlery() / "bad\xFF";
    make_perch(perch, info_text(alive_), true);
    ASSERT_TRUE(insert_message(perch, "x", "one"));
    ASSERT_TRUE(insert_message(perch, "x", "two"));
    // The byte 0xFF is never valid in UTF-8 and is shown as U+FFFD, the bytes EF BF BD. The count
    // of 2 needs the directory's real path: one rebuilt from the shown id would name a different
    // directory, with no messages in it.
    EXPECT_EQ(lines(list_result(false, false, false).online), std::vector<std::string>{"bad\xEF\xBF\xBD:listener:on:-:2"});
    EXPECT_FALSE(fs::exists(owlery() / "bad\xEF\xBF\xBD"));
}
#endif

TEST_F(List, SpoolThatCannotBeCountedShowsZero) {
    make_perch(owlery() / "scout", info_text(alive_), true);
    // These bytes lack the header of an SQLite database, so the spool cannot be read. The agent
    // must still be listed, which means that a count of 0 can also stand for a spool that could
    // not be counted.
    testing::write_file(owlery() / "scout" / "spool.db", std::string(4096, 'x'));
    EXPECT_EQ(lines(list_result(false, false, false).online), std::vector<std::string>{"scout:listener:on:-:0"});
}

}  // namespace
}  // namespace kiv
