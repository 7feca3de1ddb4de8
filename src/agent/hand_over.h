#pragma once

// The listener's hand-over: one thread that gives messages to the sink, one at a time, either
// straight from a connection (when it has nothing else to do) or from the agent's spool, in order of
// arrival. Spool messages are claimed before and marked after their hand-over (store/spool_claims.h);
// one the sink fails is tried again after a wait that doubles each time, and parked after
// MAX_HAND_OVER_ATTEMPTS failures.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "kiv/listen.h"

namespace kiv {

class HandOver {
public:
    // `stopping` tells a hand-over cut short by the agent ending (not counted as a failure) from one
    // the sink failed.
    HandOver(const std::filesystem::path& perch, const MessageSink& sink, const std::function<bool()>& stopping,
             const ListenOptions& options);
    ~HandOver();  // finishes
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    enum class Offer {
        Taken,        // handed over
        Refused,      // the sink did not take it
        Interrupted,  // the sink did not take it because the agent is ending
        Busy,      // not given to the sink: it has other messages to hand over first
        Underway,  // the sink has it and is not done within the limit: settle() says where it is kept
    };
    // Gives a message that arrived over TCP straight to the sink when it has nothing else to hand
    // over, and waits for the outcome at most `limit`.
    // The message is shared: the caller may store it while the sink still reads it.
    Offer offer(std::shared_ptr<const ReceivedMessage> message, std::chrono::milliseconds limit);
    // After Underway: the message is now kept in the spool as `row` (claimed by this process), or
    // could not be stored (absent). Whichever of this call and the end of the hand-over comes second
    // marks the row delivered, or makes it wait again.
    void settle(std::optional<std::int64_t> row);

    // The spool has messages to hand over. `refused_row`: one stored after the sink refused it
    // (counted as one failure), to be tried again after the wait.
    void spool_changed(std::optional<std::int64_t> refused_row = std::nullopt);

    // Hands over nothing new; the message under way (if any) finishes. Returns once the thread has
    // ended.
    void finish();

private:
    void run();
    SinkAnswer take(const ReceivedMessage& message);
    // Keeps why the sink failed `row`, for the history of a message that ends up parked.
    void note_failure(std::int64_t row, const std::string& reason);
    bool kept_for_inbox(std::string_view from) const;
    void drain_spool();
    void after_direct(const SinkAnswer& answer);
    // Marks a row that held a message handed straight over: delivered, or waiting again.
    void settle_row(std::optional<std::int64_t> row, const SinkAnswer& answer);
    // How a claim of this process ends: the message was handed over (straight from a connection,
    // or from the spool), or waits again (after a failure of the sink, or not).
    enum class ClaimEnd { DeliveredOverTcp, DeliveredFromSpool, WaitsAgain, Failed };
    // Ends the claim on `row`; one the spool refuses (locked past its busy timeout) is ended again
    // at the next drain, so that no message stays claimed by a listener that runs on.
    void end_claim(std::int64_t row, ClaimEnd end);
    bool try_end_claim(std::int64_t row, ClaimEnd end);
    void end_unsettled_claims();
    void forget_old_history();
    void record_failure(std::int64_t row, std::int64_t failures);
    std::optional<std::chrono::steady_clock::time_point> next_retry();  // with the mutex held

    const std::filesystem::path perch_;
    const MessageSink& sink_;
    const std::function<bool()>& stopping_;
    const ListenOptions& options_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool finishing_ = false;
    bool busy_ = true;
    bool spool_changed_ = false;

    // A message offered straight from a connection.
    struct Direct {
        std::shared_ptr<const ReceivedMessage> message;
        bool started = false;
        bool done = false;
        bool taken = false;
        bool interrupted = false;  // not taken because the agent is ending
        std::string failure = {};  // why the sink did not take it, when it said
        bool awaiting_row = false;  // the offer gave up waiting; settle() is to come
        bool settled = false;       // settle() has come
        std::optional<std::int64_t> row = std::nullopt;
    };
    std::optional<Direct> direct_;
    // Why the sink refused the last message offered straight from a connection, for the row the
    // caller stores it in (spool_changed).
    std::string refusal_;
    // Parked messages found at the start: each is tried once more (a program mended since, say).
    std::set<std::int64_t> retry_once_;  // the thread's own, once started

    // Claims whose end the spool refused, ended again at the next drain.
    std::map<std::int64_t, ClaimEnd> unsettled_;
    // When each message whose hand-over failed may be tried again.
    std::map<std::int64_t, std::chrono::steady_clock::time_point> retry_at_;
    std::chrono::steady_clock::time_point next_stale_check_{};  // the thread's own
    std::chrono::steady_clock::time_point next_forgetting_{};   // the thread's own
    // The newest message kept for the inbox that `arrived` has been told of (the thread's own).
    std::int64_t newest_kept_ = 0;
    // When a drain cut short by the spool (locked, damaged) is tried again.
    std::optional<std::chrono::steady_clock::time_point> drain_again_;
    std::thread thread_;
};

}  // namespace kiv
