#pragma once

// Frames held aside: messages that came over TCP from a sender that had closed its connection before
// the system could say which account it belonged to (a sender that waits for no acknowledgement closes
// at once; the system then keeps no owner for its socket). Such a message may be anyone's, so it is
// not handed over and not put where the inbox and other readers of the spool would take it: it waits
// in a table of its own ("held_frames") until its agent's user takes it in (`owl retry`), which moves
// it among the waiting messages as if it had just arrived. The messages table stays exactly as it was.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "store/sqlite.h"

namespace kiv {

inline constexpr std::string_view HELD_FRAMES_SCHEMA =
    "CREATE TABLE IF NOT EXISTS held_frames (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            peer TEXT NOT NULL,\n"
    "            held_at INTEGER NOT NULL\n"
    "        )";

// What one spool holds aside at most: whoever can reach the port cannot fill the user's disk with it.
inline constexpr std::int64_t MAX_HELD_FRAMES = 1000;
inline constexpr std::int64_t MAX_HELD_BYTES = std::int64_t{64} << 20;

// Holds a message aside; false, with nothing kept, when the spool holds as much aside as it may.
// `peer` is the sender's address, for whoever looks at it. Waits at most `busy_timeout` for the lock.
DbResult<bool> hold_frame(const std::filesystem::path& perch, std::string_view from_id, std::string_view body,
                          std::string_view peer, std::chrono::milliseconds busy_timeout);

// How many messages the spool holds aside (0 when it has no such table).
DbResult<std::int64_t> held_frame_count(const std::filesystem::path& perch);

// Moves every message held aside among the waiting messages, in the order they came, in one
// transaction; returns how many. The caller writes ".has-messages".
DbResult<std::int64_t> take_in_held_frames(const std::filesystem::path& perch);

}  // namespace kiv
