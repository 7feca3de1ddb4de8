#pragma once

// An agent's inbox: the messages waiting for it in its spool, read and taken one by one, as an agent
// (or a person for it) reads its mail without listening.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

// The errors: InvalidInput for an id that is no single path component, NoPerch ("no perch named
// scout"), Storage when the spool cannot be read or changed.
// The messages waiting for the agent (those the list's pending count counts), oldest first, at most
// `limit`, without taking them. The agent's perch is the one send delivers to (nested for a worker
// or psyche id); a perch that does not exist is an error and is never created.
Result<std::vector<ReceivedMessage>> read_inbox(const Home& home, std::string_view id, std::optional<std::size_t> limit = std::nullopt);
Result<std::vector<ReceivedMessage>> read_inbox(std::string_view id,
                                                std::optional<std::size_t> limit = std::nullopt);

// read_inbox, waiting when nothing waits: until a message arrives in the spool (as it does for an agent
// no listener holds), `timeout` passes or `should_stop` says so (asked every few hundred milliseconds),
// whichever comes first. Empty when none came. The wait costs nothing meanwhile: the system wakes it
// when the spool's marker is written, and only then is the spool read.
Result<std::vector<ReceivedMessage>> wait_for_inbox(const Home& home, std::string_view id, std::optional<std::size_t> limit, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop = {});
Result<std::vector<ReceivedMessage>> wait_for_inbox(std::string_view id, std::optional<std::size_t> limit,
                                                    std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& should_stop = {});

// wait_for_inbox for a reader that takes what it shows: what it returns is claimed for this process
// (as claim_several_from_inbox does), each to be ended with finish_inbox_claim. Messages another
// reader claimed first are not returned, and the wait goes on until its time: of several readers
// waiting, each message goes to exactly one, and the others wait on.
Result<std::vector<ReceivedMessage>> wait_to_claim_inbox(const Home& home, std::string_view id, std::optional<std::size_t> limit, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop = {});
Result<std::vector<ReceivedMessage>> wait_to_claim_inbox(std::string_view id, std::optional<std::size_t> limit,
                                                         std::chrono::milliseconds timeout,
                                                         const std::function<bool()>& should_stop = {});

// Messages that a reader which has since ended (killed while showing them) had claimed wait again.
// Called before reading to take: a listener does the same at its start.
Result<void> release_abandoned_claims(const Home& home, std::string_view id);
Result<void> release_abandoned_claims(std::string_view id);

// Forgets what the agent received longer ago than the history keeps it (history_retention in
// kiv/listen.h), as its listener does at its start and every hour: for an agent that only reads its
// inbox. The errors: those of read_inbox, and InvalidInput for a variable that is no whole number
// of days.
Result<void> forget_old_history(const Home& home, std::string_view id);
Result<void> forget_old_history(std::string_view id);

// Takes one message read from the inbox, at once: true when it was still waiting and now no longer
// waits (it is marked delivered), false when another reader (the agent's listener, another inbox)
// has it or took it.
Result<bool> take_from_inbox(const Home& home, std::string_view id, std::int64_t message_id);
Result<bool> take_from_inbox(std::string_view id, std::int64_t message_id);

// Takes one message in two steps, for a reader that must show it before it counts as taken: the
// claim (true when this process now has it, false when another reader has it or took it), then the
// end of the claim, shown (marked delivered) or not (it waits again). A message is thus never shown
// by two readers, and one shown by a reader killed before the end is shown again.
Result<bool> claim_from_inbox(const Home& home, std::string_view id, std::int64_t message_id);
Result<bool> claim_from_inbox(std::string_view id, std::int64_t message_id);
Result<void> finish_inbox_claim(const Home& home, std::string_view id, std::int64_t message_id, bool shown);
Result<void> finish_inbox_claim(std::string_view id, std::int64_t message_id, bool shown);

// claim_from_inbox and finish_inbox_claim for several messages, each step one transaction whatever
// their number (a hook showing many at once): the claim returns the messages now this process's.
Result<std::vector<std::int64_t>> claim_several_from_inbox(const Home& home, std::string_view id, const std::vector<std::int64_t>& message_ids);
Result<std::vector<std::int64_t>> claim_several_from_inbox(std::string_view id, const std::vector<std::int64_t>& message_ids);
Result<void> finish_inbox_claims(const Home& home, std::string_view id, const std::vector<std::int64_t>& message_ids, bool shown);
Result<void> finish_inbox_claims(std::string_view id, const std::vector<std::int64_t>& message_ids, bool shown);

}  // namespace kiv
