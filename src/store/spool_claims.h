#pragma once

// How an agent takes messages from its spool without handing one over twice, while a listener and
// `owl inbox` may read the same spool at once, and without losing one when the taker dies midway.
//
// A message is claimed right before it is handed over: its delivered column changes from 0 to this
// process's claim (a negative number naming the process), in one statement that only one taker can
// win. Once handed over it is marked delivered: 1 when it came through the spool, 2 when it came over
// TCP (store/history.h). A claim whose process has ended goes back to waiting the next time a taker
// looks, so a message is handed over at least once, and twice only when its taker died between the
// hand-over and the mark. Readers that tell only 0 (waiting) from
// the rest see a claimed message as taken, which it is while its taker lives.
//
// The deferred column counts the failed hand-overs of a message (a program that exited with an
// error); at MAX_HAND_OVER_ATTEMPTS a message is parked: it still counts as waiting, for list and
// the inbox, but a listener no longer hands it over.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace kiv {

inline constexpr std::int64_t MAX_HAND_OVER_ATTEMPTS = 3;

// The forms ending in _in run within a transaction already open on the spool (a connection kept
// open, store/spool_connection.h): the caller commits.

// The claim of this process: the process id and a mark of when it started (process_start_mark), so
// that a later process given the same id does not hold its claims.
std::int64_t own_claim();

// The claim a process writes: -((mark << 32) | pid), where mark is the low 31 bits of its start mark
// (1 when those are all 0) or 0 when its start could not be told.
std::int64_t claim_of_process(std::uint32_t pid, std::optional<std::uint64_t> start_mark);

// Claims one waiting message for this process: true when it was waiting and is now ours, false when
// another taker has it, it was delivered already or it is gone.
DbResult<bool> claim_message(const std::filesystem::path& perch, std::int64_t id);

// Claims several waiting messages in one transaction (one commit, whatever their number); returns
// those now ours, in the order given.
DbResult<std::vector<std::int64_t>> claim_messages(const std::filesystem::path& perch, const std::vector<std::int64_t>& ids);
DbResult<std::vector<std::int64_t>> claim_messages_in(Database& db, const std::vector<std::int64_t>& ids);

// Ends several claims of this process in one transaction: marked delivered (from the spool) when
// `shown`, waiting again, with no failure counted, when not.
DbResult<void> end_claims(const std::filesystem::path& perch, const std::vector<std::int64_t>& ids, bool shown);
DbResult<void> end_claims_in(Database& db, const std::vector<std::int64_t>& ids, bool shown);

// The claimed message was handed over: it is marked delivered, if the claim is still ours, with the
// mark of a message taken from the spool, or of one handed straight from a connection while its row
// was kept claimed (`over_tcp`), so that the history tells how it came.
DbResult<void> finish_claim(const std::filesystem::path& perch, std::int64_t id, bool over_tcp = false);
DbResult<void> finish_claim_in(Database& db, std::int64_t id, bool over_tcp);

// The claimed message could not be handed over: it waits again, its failure counted when `failed`
// (a program's error), not counted when the hand-over was only cut short (the agent stopping).
DbResult<void> release_claim(const std::filesystem::path& perch, std::int64_t id, bool failed);
DbResult<void> release_claim_in(Database& db, std::int64_t id, bool failed);

// Claims held by processes that have ended go back to waiting; returns how many did.
DbResult<std::int64_t> release_stale_claims(const std::filesystem::path& perch);

// Stores a message that arrived over TCP in the agent's own spool, waiting, or claimed by this
// process when its hand-over is under way already, with `failures` failed hand-overs counted,
// stamped now; returns its row id. The marker ".has-messages" is left alone: the storing agent knows.
DbResult<std::int64_t> store_received(const std::filesystem::path& perch, std::string_view from_id,
                                      std::string_view body, bool claimed, std::int64_t failures = 0);

// A message to store as store_received does, within a write transaction already open (one of many
// stored together): its row id.
struct ReceivedRow {
    std::string_view from_id;
    std::string_view body;
    std::int64_t received_at;  // Unix seconds
    bool claimed = false;
    std::int64_t failures = 0;
};
DbResult<std::int64_t> store_received_in(Database& db, const ReceivedRow& row);

}  // namespace kiv
