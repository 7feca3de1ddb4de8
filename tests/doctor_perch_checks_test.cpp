#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "doctor/doctor_checks.h"
#include "store/spool.h"
#include "support/doctor_lines.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/removal_block.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;
using testing::line_text;
using testing::line_texts;
using testing::make_perch;
using Lines = std::vector<std::string>;

class PerchChecks : public testing::HomeTest {
protected:
    std::string alive_ = std::to_string(testing::running_pid());
    std::string dead_ = std::to_string(testing::ended_pid());
};

TEST_F(PerchChecks, EmptyOwleryPassesEveryCheck) {
    EXPECT_EQ(line_texts(check_stale_perches(false, testing::owlery_scan())), Lines{"pass stale perches: 0 active, 0 stale"});
    EXPECT_TRUE(check_offline_perches(testing::owlery_scan()).empty());
    EXPECT_EQ(line_texts(check_duplicate_perches(false, testing::owlery_scan())),
              Lines{"pass duplicate perches: no flat+nested duplicates detected"});
    EXPECT_EQ(line_texts(check_orphan_psyches(testing::owlery_scan())),
              Lines{"pass orphan psyches: all psyche perches have a present parent Self"});
    EXPECT_EQ(line_text(check_orphan_workers(testing::owlery_scan())), "pass orphan workers: no orphan worker perches detected");
}

TEST_F(PerchChecks, StalePerchesAndTheirRepair) {
    make_perch(owlery() / "no-info", "", true);
    make_perch(owlery() / "parent-runs", info_text(dead_, "listener", alive_), true);
    make_perch(owlery() / "runs", info_text(alive_), true);
    make_perch(owlery() / "text-pid", info_text("\"" + alive_ + "\""), true);
    make_perch(owlery() / "not-ready", info_text(dead_));
    make_perch(owlery() / "scout" / "nested" / "scout-psyche", info_text(dead_, "psyche"), true);

    auto sorted = [](Lines lines) {
        std::ranges::sort(lines);
        return lines;
    };
    EXPECT_EQ(sorted(line_texts(check_stale_perches(false, testing::owlery_scan()))),
              (Lines{"warn perch:no-info: stale (pid + parent_pid dead)", "warn perch:scout-psyche: stale (pid + parent_pid dead)",
                     "warn perch:text-pid: stale (pid + parent_pid dead)"}));
    EXPECT_EQ(sorted(line_texts(check_stale_perches(true, testing::owlery_scan()))),
              (Lines{"warn perch:no-info: stale -- removed ready file", "warn perch:scout-psyche: stale -- removed ready file",
                     "warn perch:text-pid: stale -- removed ready file"}));
    EXPECT_FALSE(fs::exists(owlery() / "no-info" / "ready"));
    EXPECT_EQ(line_texts(check_stale_perches(true, testing::owlery_scan())), Lines{"pass stale perches: 2 active, 0 stale"});
}

TEST_F(PerchChecks, StaleLineShowsANameThatIsNotUnicodeWithAReplacementCharacter) {
    const fs::path perch = owlery() / testing::non_unicode_name();
    if (const auto refused = testing::make_non_unicode_perch(perch, info_text(dead_), true)) {
        GTEST_SKIP() << "the file system refuses a name that is not valid Unicode: " << *refused;
    }
    EXPECT_EQ(line_texts(check_stale_perches(false, testing::owlery_scan())),
              Lines{"warn perch:" + testing::kNonUnicodeShown + ": stale (pid + parent_pid dead)"});
}

TEST_F(PerchChecks, ReadyMarkerThatCannotBeRemovedIsSaidSo) {
    make_perch(owlery() / "odd", "");
    fs::create_directories(owlery() / "odd" / "ready");  // a directory: the file removal refuses it
    const auto lines = check_stale_perches(true, testing::owlery_scan());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, CheckStatus::Warn);
    EXPECT_TRUE(lines[0].detail.starts_with("stale -- could not remove ready file: ")) << lines[0].detail;
}

TEST_F(PerchChecks, OfflinePerchesOfSelfAndPsyches) {
    make_perch(owlery() / "live-gone", info_text(dead_, "live"), true);
    make_perch(owlery() / "listener-resting", info_text(dead_, "listener"));
    make_perch(owlery() / "psyche-gone", info_text(dead_, "psyche"), true);
    make_perch(owlery() / "working-gone", info_text(dead_, "working"), true);
    make_perch(owlery() / "spine-gone", info_text(dead_, "spine"), true);
    make_perch(owlery() / "capsule-gone", info_text(dead_, "capsule"), true);
    make_perch(owlery() / "listener-up", info_text(alive_, "listener"), true);
    make_perch(owlery() / "scout-w1", info_text(dead_, "listener"), true);
    make_perch(owlery() / "boss" / "nested" / "boss-w2", info_text(dead_, "live"), true);
    Lines lines = line_texts(check_offline_perches(testing::owlery_scan()));
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (Lines{"warn perch:listener-resting: OFFLINE self perch (persists per D-05)",
                            "warn perch:live-gone: OFFLINE self perch (persists per D-05)",
                            "warn perch:psyche-gone: OFFLINE psyche perch (persists per D-05)"}));
}

TEST_F(PerchChecks, FlatDuplicateOfANestedPerchIsRemovedByFixOnlyWhenDead) {
    struct Row {
        const char* what;
        std::string flat_pid;
        std::string report;  // what the line adds without fix
        std::string fixed;   // what it adds with fix
        bool flat_stays;
    };
    const std::string base = "warn perch:scout: stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    const std::string none = "pass duplicate perches: no flat+nested duplicates detected";
    const Row rows[] = {
        {"dead", dead_, " (pid dead \xE2\x80\x94 pass --fix to auto-clean)", " (auto-cleaned)", false},
        {"live", alive_, " (pid alive \xE2\x80\x94 manual cleanup pending death)", "", true},
    };
    for (const Row& row : rows) {
        fs::remove_all(owlery());
        make_perch(owlery() / "scout", info_text(row.flat_pid), true);
        make_perch(owlery() / "x" / "nested" / "scout", info_text(dead_));
        EXPECT_EQ(line_texts(check_duplicate_perches(false, testing::owlery_scan())), Lines{base + row.report}) << row.what;
        EXPECT_EQ(line_texts(check_duplicate_perches(true, testing::owlery_scan())), Lines{base + row.fixed}) << row.what;
        EXPECT_EQ(fs::exists(owlery() / "scout"), row.flat_stays) << row.what;
        EXPECT_TRUE(fs::exists(owlery() / "x" / "nested" / "scout")) << row.what;
        EXPECT_EQ(line_texts(check_duplicate_perches(true, testing::owlery_scan())), Lines{row.flat_stays ? base + row.fixed : none})
            << row.what;
    }
}

TEST_F(PerchChecks, FlatDuplicateThatCannotBeRemovedIsNotCalledCleaned) {
    make_perch(owlery() / "scout", info_text(dead_));
    make_perch(owlery() / "x" / "nested" / "scout", info_text(dead_));
    testing::RemovalBlock block(owlery() / "scout" / "info.json");
    if (!block.active()) GTEST_SKIP() << "no way to keep a file from being deleted here";
    EXPECT_EQ(line_texts(check_duplicate_perches(true, testing::owlery_scan())),
              Lines{"warn perch:scout: stale-leftover: flat duplicate of nested perch (hint: rm -rf)"});
    EXPECT_TRUE(fs::exists(owlery() / "scout" / "info.json"));
}

// Send queues for a flat id in the flat perch, so a flat duplicate may hold the only copy of a message.
TEST_F(PerchChecks, FlatDuplicateWithQueuedMessagesIsKept) {
    make_perch(owlery() / "scout", info_text(dead_));
    make_perch(owlery() / "x" / "nested" / "scout", info_text(dead_));
    ASSERT_TRUE(insert_message(owlery() / "scout", "boss", "important"));
    ASSERT_TRUE(insert_message(owlery() / "scout", "boss", "also important"));
    const std::string kept =
        "warn perch:scout: stale-leftover: flat duplicate of nested perch (hint: rm -rf) (kept: 2 queued messages)";
    EXPECT_EQ(line_texts(check_duplicate_perches(false, testing::owlery_scan())), Lines{kept});
    EXPECT_EQ(line_texts(check_duplicate_perches(true, testing::owlery_scan())), Lines{kept});
    EXPECT_EQ(spooled(owlery() / "scout"), (Lines{"boss|important", "boss|also important"}));

    // Once the messages are taken, the duplicate goes as any other.
    testing::SqliteProbe(owlery() / "scout" / "spool.db").exec("UPDATE messages SET delivered = 1");
    EXPECT_EQ(line_texts(check_duplicate_perches(true, testing::owlery_scan())),
              Lines{"warn perch:scout: stale-leftover: flat duplicate of nested perch (hint: rm -rf) (auto-cleaned)"});
    EXPECT_FALSE(fs::exists(owlery() / "scout"));
}

TEST_F(PerchChecks, TwoNestedNamesakesAreNoDuplicate) {
    make_perch(owlery() / "a" / "nested" / "twin", info_text(dead_));
    make_perch(owlery() / "b" / "nested" / "twin", info_text(dead_));
    make_perch(owlery() / "c", "");
    make_perch(owlery() / "d" / "nested" / "c", info_text(dead_));  // the flat one has no info file
    EXPECT_EQ(line_texts(check_duplicate_perches(false, testing::owlery_scan())),
              Lines{"pass duplicate perches: no flat+nested duplicates detected"});
}

TEST_F(PerchChecks, PsycheUnderAParentWithoutInfoFile) {
    make_perch(owlery() / "scout" / "nested" / "scout-psyche", info_text(dead_, "psyche"));
    EXPECT_EQ(line_texts(check_orphan_psyches(testing::owlery_scan())),
              Lines{"warn perch:scout-psyche: orphan psyche scout-psyche under missing parent scout"});
    testing::write_file(owlery() / "scout" / "info.json", "not even json");  // present is enough
    EXPECT_EQ(line_texts(check_orphan_psyches(testing::owlery_scan())),
              Lines{"pass orphan psyches: all psyche perches have a present parent Self"});
}

TEST_F(PerchChecks, OrphanWorkersAreCountedInBothPlaces) {
    make_perch(owlery() / "scout-w1", info_text(dead_));
    make_perch(owlery() / "scout-w2", info_text(alive_), true);
    make_perch(owlery() / "scout" / "nested" / "scout-w3", info_text(dead_));
    EXPECT_EQ(line_text(check_orphan_workers(testing::owlery_scan())),
              "warn orphan workers: 2 orphan worker perches detected (cleaned at next $LIVE start or signoff)");
    make_perch(owlery() / "scout" / "nested" / "scout-w1", info_text(dead_));
    EXPECT_EQ(line_text(check_orphan_workers(testing::owlery_scan())),
              "warn orphan workers: 3 orphan worker perches detected (cleaned at next $LIVE start or signoff)");
}

}  // namespace
}  // namespace kiv
