#include "kiv/ring.h"

#include <atomic>
#include <optional>
#include <thread>

#include "agent/frame.h"
#include "common/files.h"
#include "common/liveness.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "kiv/listen.h"
#include "owl/send.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A flat id of its own per call: the sender's id (or "owl"), "-ring-", the pid and a counter. It ends
// in digits after "-", so it is neither a worker nor a psyche id.
std::string temporary_id(std::string_view from) {
    static std::atomic<unsigned> counter{0};
    const std::string base = is_single_path_component(from) ? std::string(from) : std::string("owl");
    return base + "-ring-" + std::to_string(current_process_id()) + "-" + std::to_string(counter++);
}

// The temporary perch, taken back whole on every way out: no directory, no registry row, no spool.
class TemporaryPerch {
public:
    explicit TemporaryPerch(PerchHold hold) : hold_(std::move(hold)) {}
    ~TemporaryPerch() {
        hold_.release();
        (void)remove_directory_tree(hold_.perch());
    }
    TemporaryPerch(const TemporaryPerch&) = delete;
    TemporaryPerch& operator=(const TemporaryPerch&) = delete;
    PerchHold& hold() { return hold_; }

private:
    PerchHold hold_;
};

// The first message to reach the temporary perch, over TCP or (should the answer have been queued)
// through its spool; absent when none came by `deadline` or `should_stop` said so.
std::optional<std::string> first_answer(PerchHold& hold, Clock::time_point deadline,
                                        const std::function<bool()>& should_stop) {
    while (Clock::now() < deadline && !(should_stop && should_stop())) {
        auto next = hold.listener()->accept(std::min(deadline, Clock::now() + LISTEN_POLL_INTERVAL));
        if (next && *next) {
            // Read in turn: only the target knows this perch, and a stranger's silent connection
            // costs at most the frame time limit of the wait.
            auto frame = read_frame(**next, DEFAULT_MAX_FRAME, std::min(deadline, Clock::now() + FRAME_READ_TIMEOUT));
            if (frame) return parse_frame_text(*frame).text;
            (*next)->reset();
        } else if (!next) {
            std::this_thread::sleep_for(LISTEN_POLL_INTERVAL);  // an accept that fails at once must not spin
        }
        if (path_exists(hold.perch() / ".has-messages")) {
            if (const auto queued = pending_messages(hold.perch(), 1); queued && !queued->empty()) return queued->front().body;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                    std::string_view body, std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& should_stop) {
    if (auto refused = refused_message_input(from, body)) return std::unexpected(std::move(*refused));
    const RingOutcome no_perch{std::string(target), RingStatus::NoPerch, std::nullopt};
    if (!is_single_path_component(target)) return no_perch;
    const fs::path perch = flat_perch_path(target);
    const bool live = agent_online(perch);
    if (!live && !path_exists(perch)) return no_perch;
    const std::string_view text = trim_white_space(body);
    if (text.empty()) return RingOutcome{std::string(target), RingStatus::EmptyMessage, std::nullopt};

    if (!live) {
        // Nobody to answer now: the question waits in the target's spool, as send queues it.
        if (auto queued = deliver_message(target, from, text); !queued) return std::unexpected(queued.error());
        return RingOutcome{std::string(target), RingStatus::Queued, std::nullopt};
    }

    auto hold = PerchHold::hold({.id = temporary_id(from), .state = AgentState::Touch});
    if (!hold) return std::unexpected("cannot hold a perch for the answer: " + hold.error());
    TemporaryPerch answer_perch(std::move(*hold));
    const std::string reply_to = answer_perch.hold().id();
    if (auto delivered = deliver_message(target, reply_to, text); !delivered) return std::unexpected(delivered.error());
    const auto deadline = Clock::now() + timeout;
    if (auto answer = first_answer(answer_perch.hold(), deadline, should_stop)) {
        return RingOutcome{std::string(target), RingStatus::SentAndReplied, std::move(*answer)};
    }
    if (should_stop && should_stop()) return std::unexpected("stopped while waiting for " + std::string(target) + " to answer");
    const auto seconds = std::chrono::duration<double>(timeout).count();
    std::string shown = std::to_string(seconds);
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.ends_with('.')) shown.pop_back();
    return std::unexpected("message delivered to " + std::string(target) + ", but no reply came within " + shown +
                           (shown == "1" ? " second" : " seconds"));
}

}  // namespace kiv
