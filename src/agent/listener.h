#pragma once

// The receiving loop of a held perch: messages arrive over TCP (one frame per connection, several
// connections at once) and through the spool (drained at start and whenever ".has-messages"
// appears), and each is handed to a sink as soon as it is whole, one at a time (from the loop's
// thread or a reader's). A spool message is marked delivered only once the sink has taken it, so a
// crash in between hands it over again at the next start (at least once, never lost).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/frame.h"
#include "agent/perch_hold.h"
#include "owl/outcomes.h"

namespace kiv {

struct ListenOptions {
    std::uint32_t max_frame = DEFAULT_MAX_FRAME;
    std::chrono::milliseconds frame_timeout = FRAME_READ_TIMEOUT;
    // Connections read at the same time; further ones wait in the system's queue until a reader is
    // free (never refused: a sender whose write completed counts its message delivered).
    std::size_t max_connections = 64;
    // Told why a message was lost: one that arrived over TCP, was not taken by the sink and could
    // not be queued in the agent's own spool either (the sender counts it delivered).
    std::function<void(const std::string&)> report_loss;
};

// How often the loop looks for ".has-messages", "poison" and a request to stop.
inline constexpr std::chrono::milliseconds LISTEN_POLL_INTERVAL{250};

// How long a listener that is ending still accepts connections after it has withdrawn its ready
// marker and registry row: a sender that looked the address up just before connects within its
// connect limit (2 s), and its frame is taken rather than lost.
inline constexpr std::chrono::milliseconds WITHDRAW_GRACE{2500};

// Takes one message; true when it was handed over (shown, or run by the program that takes it).
// A spool message the sink did not take stays pending; a TCP message it did not take is queued in
// the agent's own spool, to be handed over again from there.
using MessageSink = std::function<bool(const ReceivedMessage&)>;

// Whether stop has told the agent of this perch to give up (its "poison" marker exists). A sink that
// runs long (a program) looks at it too, so that the agent gives up without delay.
bool poisoned(const PerchHold& hold);

enum class ListenEnd {
    Stopped,   // `should_stop` said so
    Poisoned,  // a "poison" marker appeared: stop asked this agent to give up
};

// Runs until `should_stop` returns true or a "poison" marker appears. On the way out it withdraws
// the hold (no ready marker, no registry row), keeps accepting for WITHDRAW_GRACE, then stops
// listening, finishes the frames already arriving (within their time limit) and hands them over.
// The caller releases the hold.
ListenEnd run_listener(PerchHold& hold, const MessageSink& sink, const std::function<bool()>& should_stop,
                       const ListenOptions& options = {});

}  // namespace kiv
