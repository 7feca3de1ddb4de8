#include "kiv/listen.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "agent/frame_reader.h"
#include "agent/hand_over.h"
#include "agent/intake.h"
#include "agent/perch_hold_access.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/net.h"
#include "store/files.h"
#include "store/history.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<std::chrono::seconds> history_retention() {
    return history_retention(home_from_environment());
}

Result<std::chrono::seconds> history_retention(const Home& home) {
    const auto value = home.variable(HISTORY_DAYS_VARIABLE);
    if (!value || value->empty()) return std::chrono::days(DEFAULT_HISTORY_DAYS);
    std::int64_t days = -1;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, days);
    if (error != std::errc() || stop != end || days < 0 || days > LONGEST_HISTORY_DAYS) {
        return fail(ErrorCode::InvalidInput, std::string(HISTORY_DAYS_VARIABLE) +
                                                 " must be a whole number of days from 0 to " +
                                                 std::to_string(LONGEST_HISTORY_DAYS) + ", not '" + *value + "'");
    }
    return std::chrono::days(days);
}

bool poisoned(const PerchHold& hold) {
    return path_exists(hold.perch() / "poison");
}

// Three threads beside the caller's: the reader takes connections and reads their frames, the intake
// answers each frame (handed over or stored, then acknowledged), the hand-over gives messages to the
// sink. The caller's thread only watches for the end and then takes them down in that order, so
// that every frame read is answered and nothing is left half-done.
Result<ListenEnd> run_listener(PerchHold& hold, const MessageSink& sink, const std::function<bool()>& should_stop,
                               const ListenOptions& asked) {
    TcpListener* const listening = PerchHoldAccess::listener(hold);
    if (listening == nullptr) return fail(ErrorCode::NotListening, "agent " + hold.id() + " no longer listens");
    ListenOptions options = asked;
    if (!options.history_retention) {
        const auto retention = history_retention(hold.home());
        if (!retention) return std::unexpected(retention.error());
        options.history_retention = *retention;
    }
    std::atomic<bool> ending{false};
    const std::function<bool()> stopping = [&] { return ending || should_stop() || poisoned(hold); };
    std::atomic<std::size_t> in_flight{0};
    // One connection to the spool for the listener's life, shared by its intake and its hand-over.
    SpoolConnection spool(hold.perch(), INTAKE_BUSY_TIMEOUT);
    HandOver hand_over(spool, sink, stopping, options, hold.home().clock);
    Intake intake(spool, hand_over, options, hold.home().clock, [&](std::size_t bytes) { in_flight -= bytes; });
    PeerGate gate("the listener of " + hold.id(), options.report_door, options.check_peers);
    FrameReader reader(*listening, gate, options, in_flight, [&](ArrivedFrame frame) { intake.push(std::move(frame)); });

    ListenEnd end = ListenEnd::Stopped;
    for (;;) {
        if (poisoned(hold)) {
            end = ListenEnd::Poisoned;
            break;
        }
        if (should_stop()) break;
        std::this_thread::sleep_for(LISTEN_POLL_INTERVAL);
    }

    // Nothing new reaches the sink; every frame from here on is stored and acknowledged. Senders are
    // sent to the spool first, those that looked the address up just before are still taken, and
    // only then does listening stop, with no connection left unread.
    ending = true;
    intake.store_only();
    hold.withdraw();
    const auto grace_end = Clock::now() + options.withdraw_grace.value_or(hold.home().limits.withdraw_grace);
    while (Clock::now() < grace_end) std::this_thread::sleep_for(std::min<Clock::duration>(LISTEN_POLL_INTERVAL, grace_end - Clock::now()));
    reader.finish([&] { hold.stop_listening(); });
    intake.finish();
    hand_over.finish();
    return end;
}

}  // namespace kiv
