#include "store/held_frames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/retry.h"
#include "store/spool.h"
#include "support/case_name.h"
#include "support/home_fixture.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HeldFramesFullCase {
    const char* name;
    std::int64_t rows_held;        // held already, each of one byte
    std::int64_t bytes_held;       // held already in one more row, when not 0
    std::size_t new_body;          // the size of the message then held
    bool kept;
};

class HeldFramesBound : public testing::HomeTest, public ::testing::WithParamInterface<HeldFramesFullCase> {};

// What a spool holds aside is bounded in number and in bytes: whoever reaches the port cannot fill
// the disk with it.
TEST_P(HeldFramesBound, KeepsWhatFitsAndRefusesTheRest) {
    const HeldFramesFullCase& c = GetParam();
    const fs::path perch = owlery() / "scout";
    fs::create_directories(perch);
    ASSERT_TRUE(open_spool(perch));
    ASSERT_TRUE(hold_frame(perch, "boss", "x", "127.0.0.1:1", 5s).value_or(false));  // makes the table
    {
        testing::SqliteProbe probe(perch / "spool.db");
        probe.exec("DELETE FROM held_frames");
        probe.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(c.rows_held) +
                   ") INSERT INTO held_frames (from_id, body, peer, held_at) SELECT 'boss', 'x', '127.0.0.1:1', 0 FROM n "
                   "WHERE " + std::to_string(c.rows_held) + " > 0");
        if (c.bytes_held > 0) {
            probe.exec("INSERT INTO held_frames (from_id, body, peer, held_at) VALUES ('boss', printf('%." +
                       std::to_string(c.bytes_held) + "c', 'y'), '127.0.0.1:1', 0)");
        }
    }
    const auto before = held_frame_count(perch).value();
    const auto kept = hold_frame(perch, "boss", std::string(c.new_body, 'z'), "127.0.0.1:2", 5s);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, c.kept);
    EXPECT_EQ(held_frame_count(perch).value(), before + (c.kept ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HeldFramesBound,
    ::testing::Values(HeldFramesFullCase{"LastRowThatFits", MAX_HELD_FRAMES - 1, 0, 10, true},
                      HeldFramesFullCase{"OneRowTooMany", MAX_HELD_FRAMES, 0, 10, false},
                      HeldFramesFullCase{"BytesThatJustFit", 0, MAX_HELD_BYTES - 10, 10, true},
                      HeldFramesFullCase{"OneByteTooMany", 0, MAX_HELD_BYTES - 10, 11, false}),
    testing::CaseName());

class HeldFrames : public testing::HomeTest {};

// Taken in by `owl retry`, the messages held aside wait in the spool in the order they came, and are
// held no more; the messages table gains nothing else, and the marker wakes the listener.
TEST_F(HeldFrames, TakenInTheyWaitInTheOrderTheyCame) {
    const fs::path perch = owlery() / "scout";
    fs::create_directories(perch);
    ASSERT_TRUE(insert_message(perch, "ann", "already waiting"));
    EXPECT_EQ(take_in_held_frames(perch).value(), 0);  // no table yet: nothing, and none made
    for (const char* body : {"first", "second"}) ASSERT_TRUE(hold_frame(perch, "boss", body, "127.0.0.1:9", 5s).value_or(false));
    EXPECT_EQ(spooled(perch), (std::vector<std::string>{"ann|already waiting"}));
    fs::remove(perch / ".has-messages");
    const auto retried = retry_parked("scout");
    ASSERT_TRUE(retried) << retried.error();
    ASSERT_EQ(retried->retried.size(), 1u);
    EXPECT_EQ(retried->retried[0].messages, 2);
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
    EXPECT_EQ(spooled(perch), (std::vector<std::string>{"ann|already waiting", "boss|first", "boss|second"}));
    EXPECT_EQ(held_frame_count(perch).value(), 0);
    EXPECT_EQ(pending_count(perch).value(), 3);
}

}  // namespace
}  // namespace kiv
