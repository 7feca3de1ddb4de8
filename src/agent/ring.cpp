#include "kiv/ring.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "agent/perch_hold_access.h"
#include "delivery/bridge_link.h"
#include "delivery/delivery.h"
#include "delivery/frame.h"
#include "delivery/message_checks.h"
#include "delivery/peer_gate.h"
#include "kiv/listen.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/liveness.h"
#include "store/perch_path.h"
#include "store/ring_exchanges.h"
#include "store/spool.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A flat id of its own per call: ring_id_prefix, the pid and a counter. It ends in digits after
// "-", so it is neither a worker nor a psyche id.
std::string temporary_id(std::string_view from) {
    static std::atomic<unsigned> counter{0};
    return ring_id_prefix(from) + std::to_string(current_process_id()) + "-" + std::to_string(counter++);
}

// The temporary perch, taken back whole on every way out: no directory, no registry row, no spool.
class TemporaryPerch {
public:
    explicit TemporaryPerch(PerchHold hold) : hold_(std::move(hold)) {}
    ~TemporaryPerch() {
        hold_.release();
        // The answering side may be reading the perch's files at this moment (a sender looking up the
        // answer address), and Windows removes no directory while a file in it is open: the removal
        // is tried again for a second before the perch is left for the doctor.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (remove_directory_tree(hold_.perch()) && directory_exists(hold_.perch()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    TemporaryPerch(const TemporaryPerch&) = delete;
    TemporaryPerch& operator=(const TemporaryPerch&) = delete;
    PerchHold& hold() { return hold_; }

private:
    PerchHold hold_;
};

// The caller's temporary perch for one answer; the error says why it could not be held.
Result<std::unique_ptr<TemporaryPerch>> hold_answer_perch(const Home& home, std::string_view from) {
    auto hold = PerchHold::hold(home, {.id = temporary_id(from), .state = AgentState::Touch});
    if (!hold) return fail(hold.error().code, "cannot hold a perch for the answer: " + hold.error().message);
    return std::make_unique<TemporaryPerch>(std::move(*hold));
}

// How the wait for the answer ended.
struct Wait {
    std::optional<std::string> answer;
    bool target_gone = false;  // the target stopped being live first
    // The target's listener told that no answer will come (its program failed, or printed
    // nothing), and why.
    std::optional<std::string> no_answer = std::nullopt;
    bool over_tcp = false;  // the answer came over TCP, not through the spool
};

// What a message that reached the temporary perch means: the answer, or the notice that none will come.
Wait arrived(std::string_view from, std::string text, bool over_tcp) {
    if (from == RING_NO_ANSWER_SENDER) return {std::nullopt, false, std::move(text)};
    return {std::move(text), false, std::nullopt, over_tcp};
}

// The first message to reach the temporary perch, over TCP (acknowledged, as our listeners do) or
// (should the answer have been queued) through its spool; none when `deadline` passes,
// `should_stop` says so or the target's agent stops being live.
//
// Only a connection of this account is read; one whose sender closed before its account could be told
// is refused too, since the perch ends with the ring and could keep nothing aside (the agents of this
// system answer over connections that wait for the acknowledgement, whose account can be told).
Wait first_answer(PerchHold& hold, const fs::path& target_perch, Clock::time_point deadline,
                  const std::function<bool()>& should_stop) {
    PeerGate gate("the answer perch " + hold.id(), nullptr);
    while (Clock::now() < deadline && !(should_stop && should_stop())) {
        auto next = PerchHoldAccess::listener(hold)->accept(std::min(deadline, Clock::now() + LISTEN_POLL_INTERVAL));
        if (next && *next && gate.judge(**next) != PeerVerdict::Admit) {
            (*next)->reset();
        } else if (next && *next) {
            // Read in turn: only the target knows this perch, and a stranger's silent connection
            // costs at most the frame time limit of the wait.
            auto frame = read_frame(**next, DEFAULT_MAX_FRAME, std::min(deadline, Clock::now() + FRAME_READ_TIMEOUT));
            if (frame) {
                (void)(*next)->write_all(std::string_view(&FRAME_ACK, 1), Clock::now() + std::chrono::seconds(1));
                FrameText parsed = parse_frame_text(*frame);
                return arrived(parsed.from, std::move(parsed.text), true);
            }
            (*next)->reset();
        } else if (!next) {
            std::this_thread::sleep_for(LISTEN_POLL_INTERVAL);  // an accept that fails at once must not spin
        }
        if (path_exists(hold.perch() / ".has-messages")) {
            if (auto queued = pending_messages(hold.perch(), 1); queued && !queued->empty()) {
                return arrived(queued->front().from_id, std::move(queued->front().body), false);
            }
        }
        // Gone once its process has ended: a listener that is only ending (its ready marker
        // withdrawn) may still answer, and one restarting quickly has a new process.
        if (recorded_process_alive(target_perch) == false) return {std::nullopt, true};
    }
    return {};
}

// "1 second", "2.5 seconds".
std::string seconds_text(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration<double>(timeout).count();
    std::string shown = std::to_string(seconds);
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.ends_with('.')) shown.pop_back();
    return shown + (shown == "1" ? " second" : " seconds");
}

std::string no_answer_text(std::string_view target, std::chrono::milliseconds timeout) {
    return "message delivered to " + std::string(target) + ", but no reply came within " + seconds_text(timeout);
}

// A ring to an agent on another machine: the question goes through the home's bridge with the
// temporary perch's id as its sender (its bridge names this machine after it), and the answer comes
// back through the bridges to that perch. Should the question wait for the agent there, it names the
// caller instead, as a local question left in a spool does.
Result<RingOutcome> ring_remote(const Home& home, const RemoteTarget& remote, std::string_view target, std::string_view from,
                                std::string_view text, std::chrono::milliseconds timeout,
                                const std::function<bool()>& should_stop) {
    auto answer_perch = hold_answer_perch(home, from);
    if (!answer_perch) return std::unexpected(std::move(answer_perch.error()));
    const std::string reply_to = (*answer_perch)->hold().id();
    std::optional<Result<RemoteAnswer>> handed;
    std::atomic<bool> not_sent{false};
    std::jthread handing([&] {
        try {
            handed = hand_to_bridge(home, remote, reply_to, text, from);
        } catch (const std::exception& failure) {  // a home that cannot be used, or memory
            handed = fail(ErrorCode::System, failure.what());
        }
        // A question whose storing the server did not confirm may arrive: its answer is waited for.
        if (!*handed || ((*handed)->status != RemoteStatus::Sent && (*handed)->status != RemoteStatus::Unconfirmed)) {
            not_sent = true;
        }
    });
    const Wait wait = first_answer((*answer_perch)->hold(), home.flat_perch(target), Clock::now() + timeout,
                                   [&] { return not_sent.load() || (should_stop && should_stop()); });
    handing.join();
    if (wait.answer) return RingOutcome{std::string(target), RingStatus::SentAndReplied, std::move(*wait.answer)};
    if (!*handed) return std::unexpected(handed->error());
    switch ((*handed)->status) {
        case RemoteStatus::NoPerch:
        case RemoteStatus::NoHost: return RingOutcome{std::string(target), RingStatus::NoPerch, std::nullopt};
        case RemoteStatus::Queued:
        case RemoteStatus::Waiting:
        case RemoteStatus::AlreadyStored: return RingOutcome{std::string(target), RingStatus::Queued, std::nullopt};
        case RemoteStatus::Sent:
        case RemoteStatus::Unconfirmed: break;
    }
    if (should_stop && should_stop()) return fail(ErrorCode::Stopped, "stopped while waiting for " + std::string(target) + " to answer");
    if ((*handed)->status == RemoteStatus::Unconfirmed) {
        return fail(ErrorCode::NoAnswer, "the question may arrive at " + std::string(target) +
                                             ": the NATS server did not confirm storing it, and no reply came within " + seconds_text(timeout));
    }
    return fail(ErrorCode::NoAnswer, no_answer_text(target, timeout));
}

}  // namespace

Result<RingOutcome> ring_result(std::string_view target, std::string_view from, std::string_view body, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop) {
    return ring_result(environment_home(), target, from, body, timeout, should_stop);
}

Result<RingOutcome> ring_result(const Home& home, std::string_view target, std::string_view from, std::string_view body, std::chrono::milliseconds timeout, const std::function<bool()>& should_stop) {
    auto checked = check_message(home, target, from, body);
    if (!checked) return std::unexpected(std::move(checked.error()));
    switch (checked->check) {
        case MessageCheck::NoPerch: return RingOutcome{std::string(target), RingStatus::NoPerch, std::nullopt};
        case MessageCheck::EmptyMessage: return RingOutcome{std::string(target), RingStatus::EmptyMessage, std::nullopt};
        case MessageCheck::Deliverable: break;
    }
    if (checked->remote) return ring_remote(home, *checked->remote, target, from, checked->text, timeout, should_stop);
    const fs::path& perch = checked->perch;
    const std::string& id = checked->id;  // as the owlery spells it: the registry knows it so
    const bool live = checked->live;
    const std::string_view text = checked->text;

    const RingOutcome queued{std::string(target), RingStatus::Queued, std::nullopt};
    if (!live) {
        // Nobody to answer now: the question waits in the target's spool, as send queues it.
        if (auto delivered = deliver_message(home, id, from, text); !delivered) return std::unexpected(std::move(delivered.error()));
        return queued;
    }

    auto answer_perch = hold_answer_perch(home, from);
    if (!answer_perch) return std::unexpected(std::move(answer_perch.error()));
    const std::string reply_to = (*answer_perch)->hold().id();
    // The target's history shows the question under the caller's own id, and the answer beside it.
    // Should the note fail, the question is there under the temporary id: the ring goes on.
    const bool noted = note_ring_question(perch, reply_to, from, home.unix_now()).has_value();
    // Delivered beside the wait for the answer: an agent of ours acknowledges a question only once it
    // has handed it over, and the program it hands it to may answer before that, to this perch.
    std::optional<Result<Delivery>> delivered;
    std::atomic<bool> delivery_failed{false};
    std::jthread delivering([&] {
        try {
            delivered = deliver_message(home, id, reply_to, text);
        } catch (const std::exception& failure) {  // a home that cannot be used, or memory
            delivered = fail(ErrorCode::System, failure.what());
        }
        if (!*delivered) delivery_failed = true;
    });
    const auto deadline = Clock::now() + timeout;
    Wait wait = first_answer((*answer_perch)->hold(), perch, deadline,
                             [&] { return delivery_failed.load() || (should_stop && should_stop()); });
    delivering.join();
    // An answer that came is the outcome, whatever the delivery of the question says it did.
    if (wait.answer) {
        if (noted) (void)note_ring_answer(perch, reply_to, *wait.answer, wait.over_tcp, home.unix_now());
        return RingOutcome{std::string(target), RingStatus::SentAndReplied, std::move(*wait.answer)};
    }
    if (!*delivered) return std::unexpected(delivered->error());
    if (wait.no_answer) {
        // Tried again later, the question's answer then reaches the caller.
        (void)name_the_asker(perch, reply_to, from);
        return fail(ErrorCode::ProgramFailed,
                    "message delivered to " + std::string(target) + ", but no answer will come: " + *wait.no_answer);
    }
    if (wait.target_gone) {
        // No answer can come now: a question still waiting is kept for the agent's next start, as a
        // queued one; one the agent had taken is gone with it.
        if (name_the_asker(perch, reply_to, from).value_or(false)) return queued;
        return fail(ErrorCode::AgentEnded, "message delivered to " + std::string(target) + ", but it ended before it answered");
    }
    if (should_stop && should_stop()) return fail(ErrorCode::Stopped, "stopped while waiting for " + std::string(target) + " to answer");
    return fail(ErrorCode::NoAnswer, no_answer_text(target, timeout));
}

}  // namespace kiv
