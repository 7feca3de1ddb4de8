#pragma once

// Parked messages: those whose hand-over failed MAX_HAND_OVER_ATTEMPTS times (store/spool_claims.h).
// They still wait, for the inbox, but a listener no longer hands them over by itself. Why the last
// hand-over failed is kept beside them, in a table of its own ("hand_over_failures"), so that the
// messages table and what its readers count stay exactly as they were.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace kiv {

inline constexpr std::string_view HAND_OVER_FAILURES_SCHEMA =
    "CREATE TABLE IF NOT EXISTS hand_over_failures (\n"
    "            message_id INTEGER PRIMARY KEY,\n"
    "            reason TEXT NOT NULL,\n"
    "            failed_at INTEGER NOT NULL\n"
    "        )";

// Keeps why the hand-over of message `id` failed (the last reason kept wins). Notes of messages that
// no longer wait go at the same time: failures are rare, and the table stays as small as they are.
DbResult<void> note_hand_over_failure(const std::filesystem::path& perch, std::int64_t id, std::string_view reason);

// Waiting messages, and how many of them are parked, from one look at the spool (at `now`: a
// message whose lifetime ran out waits no more).
struct WaitingCounts {
    std::int64_t pending = 0;
    std::int64_t parked = 0;
};
DbResult<WaitingCounts> waiting_counts(const std::filesystem::path& perch, std::int64_t now);

// The ids of the parked messages, oldest first.
DbResult<std::vector<std::int64_t>> parked_ids(const std::filesystem::path& perch);

// Hands every parked message back: its failures are forgotten (deferred 0), so that the agent's
// listener tries it again, woken by the ".has-messages" marker. Returns how many were parked.
DbResult<std::int64_t> unpark_messages(const std::filesystem::path& perch);

}  // namespace kiv
