#pragma once

// The receiving side of a conversation: the loop that takes an agent's messages as they arrive.
//
// Messages arrive over TCP (one frame per connection, any number of connections read at once) and
// through the spool (drained at start and whenever ".has-messages" appears). The listener
// acknowledges a frame (one byte, 0x06, after it: the info file's "frame_ack" says so to senders
// that wait for it) only once the message is handed over or committed to the agent's own spool, so
// that a sender told "sent" can count on it, whatever happens to the agent next. Spool messages
// are claimed right before they are handed over and marked delivered right after, so a crash in
// between hands one over again at the next start (at least once, never lost).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"
#include "kiv/perch_hold.h"

namespace kiv {

// The largest frame taken by default: far beyond any message, and small enough that a hostile
// length cannot make a listener hold more than this in memory per connection.
inline constexpr std::uint32_t DEFAULT_MAX_FRAME = std::uint32_t{16} << 20;

// How long one connection may take to deliver its whole frame; a slow or silent sender is dropped
// after it (its send then falls back to the spool).
inline constexpr std::chrono::seconds FRAME_READ_TIMEOUT{5};

// The most frame bytes a listener holds at once, counted by the lengths the frames announce: a
// connection whose frame would go beyond it waits, unread, until others are done.
inline constexpr std::size_t DEFAULT_MAX_IN_FLIGHT = std::size_t{64} << 20;

// How long a message handed straight to the sink may take before it is committed to the spool (as
// being handed over) and acknowledged: far below the sender's wait for the acknowledgement, so that
// a slow program or a slow reader of the output never makes a sender give up.
inline constexpr std::chrono::milliseconds DIRECT_HAND_OVER_LIMIT{200};

// The first wait before a message whose hand-over failed is tried again; it doubles with each
// failure, and after MAX_HAND_OVER_ATTEMPTS (store/spool_claims.h: 3) the message is parked.
inline constexpr std::chrono::seconds RETRY_BACKOFF{1};

struct ListenOptions {
    std::uint32_t max_frame = DEFAULT_MAX_FRAME;
    std::chrono::milliseconds frame_timeout = FRAME_READ_TIMEOUT;
    // Connections read at the same time; further ones wait in the system's queue until one is done.
    std::size_t max_connections = 1024;
    // At least max_frame, so that any frame taken can be read.
    std::size_t max_in_flight = DEFAULT_MAX_IN_FLIGHT;
    std::chrono::milliseconds retry_backoff = RETRY_BACKOFF;
    // Told why a message that arrived over TCP could be neither handed over nor stored, so that its
    // sender, if it waits for no acknowledgement, may count a message delivered that is not. Called
    // on the listener's own threads, at the same time as the sink may run. Also told when a message
    // handed over could not be kept in the agent's history.
    std::function<void(const std::string&)> report_loss;
    // Messages that stay in the agent's own spool for its inbox instead of reaching the sink: those
    // whose sender this names (none when absent). Each is acknowledged once it is stored, and
    // `arrived` is told.
    std::function<bool(std::string_view from)> keep_for_inbox;
    // Told, on a listener's thread, that a message kept for the inbox has arrived (over TCP, or in
    // the spool from a sender that could not connect).
    std::function<void()> arrived;
    // How long an ending listener still takes connections after it has withdrawn; absent: the home's
    // limit (WITHDRAW_GRACE unless it was made shorter). Shorter only costs senders that looked the
    // address up just before: they find the door closed and queue.
    std::optional<std::chrono::milliseconds> withdraw_grace;
    // How long what the agent received is kept in its spool for `owl log`; absent: as
    // history_retention() says, and a variable it refuses is run_listener's error.
    std::optional<std::chrono::seconds> history_retention;
    // Told, on a listener's thread, who its port turned away: a connection of another account of the
    // machine, or of one the system could not name, is closed unread (the first of each account is
    // told, then at most once a minute how many more came); a message whose sender had closed its
    // connection before its account could be told is held aside (`owl retry` takes it in); and, once,
    // that the system cannot tell who connects at all (the port is then open to every account).
    std::function<void(const std::string&)> report_door;
    // Whether the account of each connection is checked; off only to measure what the check costs.
    bool check_peers = true;
};

// How long what an agent received is kept in its spool (`owl log`), as the variable KIV_HISTORY_DAYS
// says in whole days: 30 when it is unset or empty; 0 keeps nothing handed straight over, and forgets
// what was taken from the spool the next time its agent forgets (at its listener's start and every
// hour). InvalidInput names a value that is no whole number of days from 0 to 36500.
Result<std::chrono::seconds> history_retention(const Home& home);  // as the home keeps the variable
Result<std::chrono::seconds> history_retention();  // as the environment has it now

// How often the loop looks for ".has-messages", "poison" and a request to stop.
inline constexpr std::chrono::milliseconds LISTEN_POLL_INTERVAL{250};

// What a sink answers for a message: taken or not and, when not, why (the program's exit status,
// say), which the history shows beside a message parked after its last failure. A sink may answer
// with a plain bool.
struct SinkAnswer {
    bool taken = false;
    std::string failure = {};  // empty when taken, or when there is nothing to say
    SinkAnswer(bool was_taken) : taken(was_taken) {}  // NOLINT: a bool answer reads as one
    SinkAnswer(bool was_taken, std::string why) : taken(was_taken), failure(std::move(why)) {}
};

// Takes one message; taken when it was handed over (shown, or run by the program that takes it).
// Called on a thread of the listener's own, never twice at once. A sink that runs long must watch the
// listener's `should_stop` and give up (answering not taken) soon after it says so: the listener
// waits for it before it ends.
using MessageSink = std::function<SinkAnswer(const ReceivedMessage&)>;

// Whether stop has told the agent of this perch to give up (its "poison" marker exists). A sink that
// runs long (a program) looks at it too, so that the agent gives up without delay.
bool poisoned(const PerchHold& hold);

enum class ListenEnd {
    Stopped,   // `should_stop` said so
    Poisoned,  // a "poison" marker appeared: stop asked this agent to give up
};

// Runs until `should_stop` returns true or a "poison" marker appears. `should_stop` is asked on the
// listener's threads too, at any time: it must be safe to call from several threads at once. On the way out it hands over
// nothing new: it withdraws the hold (no ready marker, no registry row), keeps accepting for
// its withdraw grace, takes every connection still waiting to be accepted, stops listening, and reads
// the frames of every connection it took (each within its time limit) into the spool, acknowledged,
// so that no connection is dropped unread. The caller releases the hold. The errors, with nothing
// started: NotListening, the hold has stopped listening; InvalidInput, no retention was given and
// KIV_HISTORY_DAYS is no whole number of days.
Result<ListenEnd> run_listener(PerchHold& hold, const MessageSink& sink, const std::function<bool()>& should_stop,
                               const ListenOptions& options = {});

}  // namespace kiv
