/*
 * Tests stop, which ends the agent recorded in a perch's info file and clears the perch, or does
 * so for every perch with --all. The tests lay out perches under the fixture's home, start sleeper
 * programs in the role of agents, and check three things apart: the process, the files left and
 * the result returned. Whether a process is ended depends on signs that it is still the recorded
 * agent. Whether a perch is cleared or removed depends on its info file and on messages waiting in
 * its spool.
 */
#include "operations/clear_perch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "kiv/stop.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "store/files.h"
#include "store/spool.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::info_text;
using testing::make_perch;

// How long a process that stop must leave alone is watched: a terminated one ends well within it.
constexpr std::chrono::milliseconds kLeftAlone{1000};

// A perch with every marker, a spool, inbox files and a nested directory, as a running agent leaves it.
void make_busy_perch(const fs::path& dir, const std::string& info) {
    make_perch(dir, info, true);
    for (const char* marker : {"poison", ".idle-ready", ".has-messages", "spool.db"}) testing::write_file(dir / marker, "");
    fs::create_directories(dir / "inbox");
    fs::create_directories(dir / "nested");
    // Only a.msg and e..msg are cleared. The others each miss the rule in one way: .msg is all
    // name and no extension, b.MSG differs in case, and c.txt and d.msg.bak end in something else.
    for (const char* name : {"a.msg", "b.MSG", ".msg", "c.txt", "d.msg.bak", "e..msg"}) {
        testing::write_file(dir / "inbox" / name, "m");
    }
    fs::create_directories(dir / "inbox" / "dir.msg");
}

// Lists one level only, sorted because a directory is read in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class Stop : public testing::HomeTest {};

TEST_F(Stop, NeitherIdNorAllIsAnErrorAndTouchesNothing) {
    const auto result = stop_result(std::nullopt, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (Error{ErrorCode::InvalidInput, "stop requires an ID or --all"}));
    EXPECT_FALSE(fs::exists(home() / "owlery"));
}

TEST_F(Stop, IdThatIsNotOnePathComponentIsAnErrorAndTouchesNothing) {
    // A perch named a is at hand so that an id cut short at a separator or a NUL would hit it and
    // lose its ready marker.
    make_perch(owlery() / "a", info_text(testing::ended_pid()), true);
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the last id; as a plain char pointer it would read as a.
    // The ids . and .. would reach the owlery itself and its parent.
    for (const std::string& id : {""s, "."s, ".."s, "a/b"s, "a\\b"s, "C:x"s, "a\0b"s}) {
        EXPECT_FALSE(stop_result(id, false).has_value()) << id;
    }
    EXPECT_TRUE(fs::exists(owlery() / "a" / "ready"));
}

TEST_F(Stop, StoppingAListenerEndsItsProcessAndClearsItsPerch) {
    ChildProcess agent(testing::sleeper_program(), {"600"});
    ChildProcess parent(testing::sleeper_program(), {"600"});
    const fs::path perch = owlery() / "scout";
    // The info file also records a parent process, which stop must not take for the agent.
    make_busy_perch(perch, testing::sleeper_info_text(agent.pid(), std::to_string(parent.pid())));
    // Each line holds a session and an id with a tab between them; only the line of scout is to
    // go.
    testing::write_file(owlery() / ".session-cache", "s1\tscout\ns2\tother\n");

    const auto result = stop_result("scout", false);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stopped, std::vector<std::string>{"scout"});
    EXPECT_EQ(result->mode, StopMode::Single);

    EXPECT_TRUE(testing::process_ends(agent.pid())) << "the agent was not ended";
    EXPECT_FALSE(testing::process_ends(parent.pid(), kLeftAlone)) << "the parent process must be left alone";
    // The markers are gone, while the spool, the info file and the nested directory stay: a
    // listener's perch is cleared, not removed.
    EXPECT_EQ(names_in(perch), (std::vector<std::string>{"inbox", "info.json", "nested", "spool.db"}));
    EXPECT_EQ(names_in(perch / "inbox"),
              (std::vector<std::string>{".msg", "b.MSG", "c.txt", "d.msg.bak", "dir.msg"}));
    EXPECT_EQ(testing::read_file_text(owlery() / ".session-cache"), "s2\tother\n");
}

// Every perch is stopped; only those whose agent ran are named as ended, one as the other.
TEST_F(Stop, AllNamesTheAgentsThatWereRunningApartFromThePerchesCleared) {
    ChildProcess first(testing::sleeper_program(), {"600"});
    ChildProcess second(testing::sleeper_program(), {"600"});
    make_perch(owlery() / "b-busy", testing::sleeper_info_text(first.pid()), true);
    make_perch(owlery() / "a-busy", testing::sleeper_info_text(second.pid()), true);
    make_perch(owlery() / "idle", info_text(testing::ended_pid()), true);
    make_perch(owlery() / "bare", "");
    const auto all = stop_result(std::nullopt, true);
    ASSERT_TRUE(all.has_value()) << all.error();
    // Compared as it comes, so ended has to be in name order although b-busy was made first;
    // stopped is sorted here before it is compared.
    EXPECT_EQ(all->ended, (std::vector<std::string>{"a-busy", "b-busy"}));
    std::vector<std::string> stopped = all->stopped;
    std::ranges::sort(stopped);
    EXPECT_EQ(stopped, (std::vector<std::string>{"a-busy", "b-busy", "bare", "idle"}));
    EXPECT_TRUE(testing::process_ends(first.pid()));
    EXPECT_TRUE(testing::process_ends(second.pid()));

    // Made again because the first stop cleared it; the pid is that of a process already ended, so
    // there is nothing to name as ended.
    make_perch(owlery() / "idle", info_text(testing::ended_pid()), true);
    const auto one = stop_result("idle", false);
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_TRUE(one->ended.empty()) << "nothing ran under idle";
}

// The recorded pid now names a process that started after the info file was last written: the
// agent ended and its id went to another process, which stop leaves running and names.
TEST_F(Stop, ProcessThatStartedAfterTheInfoFileIsLeftRunning) {
    ChildProcess stranger(testing::sleeper_program(), {"600"});
    for (const bool all : {false, true}) {
        const fs::path perch = owlery() / "reviewer";
        make_perch(perch, testing::sleeper_info_text(stranger.pid()), true);
        // Set an hour back, the file is older than the process, so the pid cannot have been
        // recorded for it.
        fs::last_write_time(perch / "info.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto result = stop_result("reviewer", all);
        ASSERT_TRUE(result.has_value()) << result.error();
        // One entry even with --all, where two passes meet the same process.
        ASSERT_EQ(result->spared.size(), 1u) << all;
        EXPECT_EQ(result->spared[0].id, "reviewer");
        EXPECT_EQ(result->spared[0].pid, stranger.pid());
        EXPECT_TRUE(process_alive(stranger.pid())) << (all ? "stop --all" : "stop") << " ended a process that is not the agent";
        EXPECT_EQ(render_json(*result).value(),
                  std::string(R"({"stopped":["reviewer"],"mode":")") + (all ? "all" : "single") +
                      R"(","spared":[{"id":"reviewer","pid":)" + std::to_string(stranger.pid()) + "}]}");
    }
}

// Without a start mark, an older process is the agent only when it runs the program the info file
// names (its mode, compared by file name in any case, ".exe" or not) or owl: a file written by hand
// or by another program may name any process.
TEST_F(Stop, ProcessWithoutAStartMarkIsEndedOnlyWhenItRunsTheNamedProgram) {
    struct Row {
        const char* mode;
        bool ended;
    };
    for (const Row row : {Row{"m", false}, Row{"", false}, Row{"kiv_test_sleeper", true}, Row{"KIV_TEST_SLEEPER.EXE", true}}) {
        // Started before the info file is written, so the file's time speaks for the agent in
        // every row and only the program's name decides.
        ChildProcess agent(testing::sleeper_program(), {"600"});
        std::string info = info_text(agent.pid());
        info.replace(info.find(R"("mode":"m")"), 10, std::string(R"("mode":")") + row.mode + "\"");
        make_perch(owlery() / "scout", info, true);
        const auto result = stop_result("scout", false);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->spared.empty(), row.ended) << row.mode;
        // A process that should end is given up to 30 seconds; one to be spared is watched for
        // kLeftAlone, as waiting longer would only slow the test.
        EXPECT_EQ(testing::process_ends(agent.pid(), row.ended ? std::chrono::seconds(30) : kLeftAlone), row.ended) << row.mode;
    }
}

// Where the info file records its process's start mark, the mark decides, whatever the file's time.
TEST_F(Stop, RecordedStartMarkTellsTheAgentFromALaterProcess) {
    ChildProcess agent(testing::sleeper_program(), {"600"});
    const auto mark = process_start_mark(agent.pid());
    ASSERT_TRUE(mark);
    struct Row {
        std::uint64_t recorded_mark;
        bool ended;
    };
    // The wrong mark comes first because it leaves the agent running for the second row, which
    // ends it.
    for (const Row row : {Row{*mark + 1, false}, Row{*mark, true}}) {
        std::string info = info_text(agent.pid());
        info.insert(info.rfind('}'), R"(,"start_mark":)" + std::to_string(row.recorded_mark));
        make_perch(owlery() / "scout", info, true);
        // A time that would spare it, were the mark not there.
        fs::last_write_time(owlery() / "scout" / "info.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto result = stop_result("scout", false);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->spared.empty(), row.ended);
        EXPECT_EQ(testing::process_ends(agent.pid(), row.ended ? std::chrono::seconds(30) : std::chrono::seconds(0)),
                  row.ended);
    }
}

TEST_F(Stop, PerchOfAWorkingAgentOrWithoutAValidInfoFileIsRemoved) {
    make_busy_perch(owlery() / "worker", info_text(testing::ended_pid(), "working"));
    // A state that stop does not know is treated like working, not like a listener.
    make_busy_perch(owlery() / "unknown-state", info_text(testing::ended_pid(), "sleeping"));
    make_busy_perch(owlery() / "no-info", "");
    // A nested perch does not save the one around it: the directory goes with everything in it.
    make_perch(owlery() / "no-info" / "nested" / "no-info-w1", info_text(testing::ended_pid()));
    for (const char* id : {"worker", "unknown-state", "no-info"}) {
        ASSERT_TRUE(stop_result(std::string(id), false).has_value());
        EXPECT_FALSE(fs::exists(owlery() / id)) << id;
    }
}

// A perch stop removes whole keeps its spool while messages wait in it: everything else goes, and
// the messages wait for whoever takes the id next.
TEST_F(Stop, SpoolWithMessagesWaitingIsNeverRemoved) {
    // One perch and what stop should leave of it. Only undelivered messages keep a spool: two
    // stored and two delivered leave nothing waiting, so all-delivered is removed like no-spool.
    struct Case {
        const char* id;
        const char* info;  // "" none
        int waiting;       // messages queued before the stop
        int delivered;     // of them, delivered already
        bool kept;
    };
    // Must outlive cases, whose row keeps only a pointer to its characters.
    const std::string working = info_text(testing::ended_pid(), "working");
    const std::vector<Case> cases{
        {"invalid-info", "{not json", 3, 0, true},
        {"working", working.c_str(), 1, 0, true},
        {"no-info", "", 2, 0, true},
        {"all-delivered", "", 2, 2, false},
        {"no-spool", "", 0, 0, false},
    };
    for (const bool all : {false, true}) {
        for (const Case& c : cases) {
            const fs::path perch = owlery() / c.id;
            make_busy_perch(perch, c.info);
            // Takes away the empty file that make_busy_perch put there, so that no-spool has none
            // and the other rows get one made by insert_message.
            fs::remove(perch / "spool.db");
            for (int i = 0; i < c.waiting; ++i) ASSERT_TRUE(insert_message(perch, "boss", "waiting " + std::to_string(i)));
            // Marks every row of the spool, so a case is either wholly undelivered or wholly
            // delivered. The probe is a temporary and is gone before stop runs.
            if (c.delivered > 0) testing::SqliteProbe(perch / "spool.db").exec("UPDATE messages SET delivered = 1");
        }
        const auto outcome = all ? stop_result(std::nullopt, true) : stop_result(std::string("invalid-info"), false);
        ASSERT_TRUE(outcome.has_value());
        std::vector<std::string> kept;
        for (const Case& c : cases) {
            // With a single id the other perches were not stopped, so their state proves nothing.
            if (!all && std::string(c.id) != "invalid-info") continue;
            const fs::path perch = owlery() / c.id;
            if (!c.kept) {
                EXPECT_FALSE(fs::exists(perch)) << c.id;
                continue;
            }
            kept.emplace_back(c.id);
            EXPECT_EQ(pending_count(perch), c.waiting) << c.id;
            for (const std::string& name : names_in(perch)) {
                // SQLite may leave its log and shared-memory files beside the database, and they
                // belong to the spool.
                EXPECT_TRUE(name == "spool.db" || name == "spool.db-wal" || name == "spool.db-shm")
                    << c.id << ": only the spool stays, not " << name;
            }
        }
        std::ranges::sort(kept);
        std::vector<std::string> reported = outcome->kept_spools;
        std::ranges::sort(reported);
        EXPECT_EQ(reported, kept) << (all ? "--all" : "one id");
        // The second round needs an empty owlery, since the round with one id leaves the other
        // four perches in place.
        fs::remove_all(owlery());
        fs::create_directories(owlery());
    }
}

TEST_F(Stop, TextPidTerminatesNothingButTheRestRuns) {
    ChildProcess agent(testing::sleeper_program(), {"600"});
    // The quotes make the pid a JSON string, which is not accepted as a process id even though its
    // digits name a live process.
    make_busy_perch(owlery() / "scout", info_text("\"" + std::to_string(agent.pid()) + "\""));
    ASSERT_TRUE(stop_result("scout", false).has_value());
    EXPECT_FALSE(testing::process_ends(agent.pid(), kLeftAlone));
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "ready"));
}

// A poison marker planted as a link or a second name of a file outside the perch: stop replaces it
// with a marker of its own and the outside file keeps its content.
TEST_F(Stop, PoisonIsNeverWrittenThroughALink) {
    const fs::path notes = home() / "notes.txt";
    testing::write_file(notes, "precious");
    for (const bool symbolic : {false, true}) {
#ifdef _WIN32
        if (symbolic) continue;  // creating a link needs a privilege on Windows
#endif
        make_perch(owlery() / "pz", info_text(testing::ended_pid()), true);
        if (symbolic) {
            fs::create_symlink(notes, owlery() / "pz" / "poison");
        } else {
            fs::create_hard_link(notes, owlery() / "pz" / "poison");
        }
        ASSERT_TRUE(stop_result("pz", false).has_value());
        EXPECT_EQ(testing::read_file_text(notes), "precious") << (symbolic ? "link" : "second name");
        // Checked without following links, so a dangling link would count as still there. The name
        // must also be free before the next round creates its link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(owlery() / "pz" / "poison")));
    }
}

TEST_F(Stop, IdWithoutAPerchStillPrunesTheSessionCacheAndCreatesNothing) {
    fs::create_directories(owlery());
    testing::write_file(owlery() / ".session-cache", "s1\tghost\n");
    const auto result = stop_result("ghost", false);
    ASSERT_TRUE(result.has_value());
    // The id is reported although it had no perch: stopping it is a success, not an error.
    EXPECT_EQ(result->stopped, std::vector<std::string>{"ghost"});
    EXPECT_FALSE(fs::exists(owlery() / "ghost"));
    // Its only line is gone but the file stays, empty; with --all it is deleted instead.
    EXPECT_EQ(testing::read_file_text(owlery() / ".session-cache"), "");
}

TEST_F(Stop, NestedPerchOfAWorkerIdIsLeftAlone) {
    ChildProcess worker(testing::sleeper_program(), {"600"});
    // The worker's perch exists only under nested; a single id is looked for directly under
    // owlery, so this one is not found.
    make_busy_perch(owlery() / "scout" / "nested" / "scout-w2", info_text(worker.pid()));
    ASSERT_TRUE(stop_result("scout-w2", false).has_value());
    EXPECT_TRUE(fs::exists(owlery() / "scout" / "nested" / "scout-w2" / "ready"));
    EXPECT_FALSE(fs::exists(owlery() / "scout-w2"));
    EXPECT_FALSE(testing::process_ends(worker.pid(), kLeftAlone));
}

TEST_F(Stop, AllOnAnEmptyOwleryWaitsAndDeletesTheSessionCache) {
    fs::create_directories(owlery());
    testing::write_file(owlery() / ".session-cache", "s1\tx\n");
    const auto started = std::chrono::steady_clock::now();
    const auto result = stop_result(std::nullopt, true);
    ASSERT_TRUE(result.has_value());
    // The pause between the two passes is kept even with nothing to end, so the time taken has a
    // lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - started, KILL_SETTLE_DELAY);
    EXPECT_TRUE(result->stopped.empty());
    EXPECT_EQ(result->mode, StopMode::All);
    EXPECT_FALSE(fs::exists(owlery() / ".session-cache"));
}

TEST_F(Stop, AllReportsEveryDirectoryAndIgnoresAnId) {
    ChildProcess agent(testing::sleeper_program(), {"600"});
    ChildProcess worker(testing::sleeper_program(), {"600"});
    make_busy_perch(owlery() / "scout", testing::sleeper_info_text(agent.pid()));
    make_perch(owlery() / "scout" / "nested" / "scout-w1", testing::sleeper_info_text(worker.pid()), true);
    make_perch(owlery() / "bare", "");
    make_perch(owlery() / "bare" / "nested" / "bare-psyche", info_text(testing::ended_pid()));
    // A second perch with the id scout-w1, this one flat and in the working state. The name
    // appears twice in the result below, once for each directory.
    make_perch(owlery() / "scout-w1", info_text(testing::ended_pid(), "working"));

    const auto result = stop_result("ignored", true);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->mode, StopMode::All);
    std::vector<std::string> stopped = result->stopped;
    std::ranges::sort(stopped);
    EXPECT_EQ(stopped, (std::vector<std::string>{"bare", "bare-psyche", "scout", "scout-w1", "scout-w1"}));

    EXPECT_TRUE(testing::process_ends(agent.pid())) << "the flat perch's agent was not ended";
    EXPECT_TRUE(testing::process_ends(worker.pid())) << "the nested perch's agent was not ended";
    // The perch nested in scout is cleared in place, whereas bare, with no info file, is removed
    // whole.
    EXPECT_EQ(names_in(owlery() / "scout"), (std::vector<std::string>{"inbox", "info.json", "nested", "spool.db"}));
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "nested" / "scout-w1" / "ready"));
    EXPECT_FALSE(fs::exists(owlery() / "bare"));  // its nested perch went with it, reported all the same
    EXPECT_FALSE(fs::exists(owlery() / "scout-w1"));
    EXPECT_FALSE(fs::exists(owlery() / "ignored"));
}

TEST_F(Stop, AllEndsAPidWrittenDuringThePauseBetweenItsPasses) {
    ChildProcess first(testing::sleeper_program(), {"600"});
    ChildProcess late(testing::sleeper_program(), {"600"});
    make_perch(owlery() / "scout", testing::sleeper_info_text(first.pid()), true);

    const auto started = std::chrono::steady_clock::now();
    // Runs on another thread so that the test can rewrite the info file while stop waits. If an
    // assertion returns early, the future's destructor still waits for stop to finish.
    auto stopping = std::async(std::launch::async, [] { return stop_result(std::nullopt, true); });
    // Once `first` has ended, the first pass has read this perch; only the second pass, which
    // starts KILL_SETTLE_DELAY after the first one ends, can find the pid written now.
    ASSERT_TRUE(testing::process_ends(first.pid())) << "the first pass did not end the recorded pid";
    ASSERT_TRUE(replace_file_content(owlery() / "scout" / "info.json", testing::sleeper_info_text(late.pid())));
    const auto written = std::chrono::steady_clock::now();
    const auto result = stopping.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stopped, std::vector<std::string>{"scout"});

    const bool ended = testing::process_ends(late.pid());
    // The pause begins after started was taken, so a write less than KILL_SETTLE_DELAY later
    // surely came before the second pass. Beyond that the write may have been too late, and a
    // surviving process proves nothing.
    if (!ended && written - started >= KILL_SETTLE_DELAY) {
        GTEST_SKIP() << "the pid was written after the pause may have ended; nothing can be judged";
    }
    EXPECT_TRUE(ended) << "the second pass did not end the pid written during the pause";
}

TEST_F(Stop, AllShowsANameThatIsNotUnicodeWithReplacementCharacters) {
    ChildProcess agent(testing::sleeper_program(), {"600"});
    const fs::path perch = owlery() / testing::non_unicode_name();
    // Gives the reason when the file system will not take such a name, and nothing when the perch
    // was made.
    if (const auto refused = testing::make_non_unicode_perch(perch, testing::sleeper_info_text(agent.pid()), true)) {
        GTEST_SKIP() << "the file system refuses a name that is not valid Unicode: " << *refused;
    }
    const auto result = stop_result(std::nullopt, true);
    ASSERT_TRUE(result.has_value());
    // Only the name shown is altered; the perch is still reached by its true name, or its process
    // and ready marker would remain.
    EXPECT_EQ(result->stopped, std::vector<std::string>{testing::kNonUnicodeShown});
    EXPECT_TRUE(testing::process_ends(agent.pid()));
    EXPECT_FALSE(fs::exists(perch / "ready"));
    EXPECT_TRUE(fs::exists(perch / "info.json"));
}

}  // namespace
}  // namespace kiv
