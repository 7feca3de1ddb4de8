#pragma once

// Ring: ask an agent and wait for its answer. The question goes out as send delivers it, with the id
// of a temporary perch of the caller's as its sender; the first message that reaches that perch is
// the answer. The temporary perch is gone again on every way out but a kill.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/ids.h"  // the ids of a ring's temporary perches
#include "kiv/outcomes.h"

namespace kiv {

inline constexpr std::chrono::seconds DEFAULT_RING_TIMEOUT{30};

// The sender a listener names when it tells a waiting ring that no answer will come (the program it
// handed the question to failed, or printed nothing); the message's text says why. No agent can have
// this id (":" is in none), so the ring knows the notice from an answer.
inline constexpr std::string_view RING_NO_ANSWER_SENDER = ":no-answer";

// NoPerch and EmptyMessage as send gives them, with nothing created; Queued (no reply) when the
// target is not live, the message then waiting in its spool; SentAndReplied with the answer's text.
// The error says why there is no answer: none came within `timeout` (the message was delivered), the
// wait was stopped by `should_stop`, the temporary perch could not be held, or send refused the
// message.
Result<RingOutcome> ring_result(const Home& home, std::string_view target, std::string_view from, std::string_view body, std::chrono::milliseconds timeout = DEFAULT_RING_TIMEOUT, const std::function<bool()>& should_stop = {});
Result<RingOutcome> ring_result(std::string_view target, std::string_view from,
                                std::string_view body,
                                std::chrono::milliseconds timeout = DEFAULT_RING_TIMEOUT,
                                const std::function<bool()>& should_stop = {});

}  // namespace kiv
