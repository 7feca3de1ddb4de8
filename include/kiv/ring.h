#pragma once

// Ring: ask an agent and wait for its answer. The question goes out as send delivers it, with the id
// of a temporary perch of the caller's as its sender; the first message that reaches that perch is
// the answer. The temporary perch is gone again on every way out but a kill.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kiv/errors.h"
#include "kiv/outcomes.h"

namespace kiv {

inline constexpr std::chrono::seconds DEFAULT_RING_TIMEOUT{30};

// Whether a sender's id is the temporary id a ring asks from ("boss-ring-4242-0": its caller's id,
// or the start of it, "-ring-", a pid and a count; from another machine, "@" and its bridge's name
// after it): a message sent to that id while the ring waits is its answer. Receivers show such an id as the message's `reply_to`.
bool is_ring_reply_id(std::string_view id);

// The sender a listener names when it tells a waiting ring that no answer will come (the program it
// handed the question to failed, or printed nothing); the message's text says why. No agent can have
// this id (":" is in none), so the ring knows the notice from an answer.
inline constexpr std::string_view RING_NO_ANSWER_SENDER = ":no-answer";

// How the temporary ids of `from`'s rings start: the start of its id (at most 32 of its letters,
// digits, ".", "_" and "-"; "owl" first when none are left or it would start with "." or "-"), then
// "-ring-". A receiver that takes messages from `from` knows its rings' questions by it.
std::string ring_id_prefix(std::string_view from);

// NoPerch and EmptyMessage as send gives them, with nothing created; Queued (no reply) when the
// target is not live, the message then waiting in its spool; SentAndReplied with the answer's text.
// The error says why there is no answer: none came within `timeout` (the message was delivered), the
// wait was stopped by `should_stop`, the temporary perch could not be held, or send refused the
// message.
Result<RingOutcome> ring_result(std::string_view target, std::string_view from,
                                std::string_view body,
                                std::chrono::milliseconds timeout = DEFAULT_RING_TIMEOUT,
                                const std::function<bool()>& should_stop = {});

}  // namespace kiv
