#pragma once

// The listener's hand-over: one thread that gives messages to the sink, one at a time, either
// straight from a connection (when it has nothing else to do) or from the agent's spool, in order of
// arrival. Spool messages are claimed before and marked after their hand-over (store/spool_claims.h);
// one the sink fails is tried again after a wait that doubles each time, and parked after
// MAX_HAND_OVER_ATTEMPTS failures. A message offered straight from a connection goes through the
// states of a DirectHandOver, which this thread alone moves: the intake's thread asks whether it is
// free, posts what it does (and where it stored the message), and waits for the answer; this thread
// ends the message's row once the sink is done.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent/direct_hand_over.h"
#include "kiv/home.h"
#include "kiv/listen.h"
#include "store/spool.h"
#include "store/spool_connection.h"

namespace kiv {

class HandOver {
public:
    // `stopping` tells a hand-over cut short by the agent ending (not counted as a failure) from one
    // the sink failed.
    // Works in the spool of `spool`'s perch, through that connection (the listener's, shared with its
    // intake). `clock` tells when history is old enough to forget (the perch's home's).
    HandOver(SpoolConnection& spool, const MessageSink& sink, const std::function<bool()>& stopping,
             const ListenOptions& options, WallClock clock = [] { return std::chrono::system_clock::now(); });
    ~HandOver();  // finishes
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    enum class Offer {
        Taken,        // handed over
        Refused,      // the sink did not take it: settle() says where it is kept, to keep why
        Interrupted,  // the sink did not take it because the agent is ending
        Busy,      // not given to the sink: it has other messages to hand over first
        Underway,  // the sink has it and is not done within the limit: settle() says where it is kept
    };
    // Gives a message that arrived over TCP straight to the sink when it has nothing else to hand
    // over, and waits for the outcome at most `limit`. One offer at a time (the intake's thread).
    // The message is shared: the caller may store it while the sink still reads it.
    Offer offer(std::shared_ptr<const ReceivedMessage> message, std::chrono::milliseconds limit);
    // After Underway or Refused: the message is now kept in the spool as `row` (claimed by this
    // process after Underway, counted as failed once after Refused), or could not be stored
    // (absent). The hand-over thread ends it: once the sink is done, it marks the row delivered or
    // makes it wait again; after Refused, it keeps why the sink refused it and when it is tried
    // again. It comes before finish(), which waits for it.
    void settle(std::optional<std::int64_t> row);

    // The spool has messages to hand over.
    void spool_changed();

    // A message from `from` is never offered: it is stored for the agent's inbox (an MCP session's
    // senders that are not pushed), and the drain tells of it.
    bool kept_for_inbox(std::string_view from) const;

    // Hands over nothing new; the message under way (if any) finishes. Returns once the thread has
    // ended.
    void finish();

private:
    void run();
    SinkAnswer take(const ReceivedMessage& message);
    // Keeps why the sink failed `row`, for the history of a message that ends up parked.
    void note_failure(std::int64_t row, const std::string& reason);
    void drain_spool();
    // Claims `rows` together and hands each over in order, marking each as it is taken; false when
    // the spool cut it short (the drain is tried again soon). Claims not handed over wait again.
    bool hand_over_chunk(const std::vector<PendingEntry>& rows);
    // With the mutex held: applies the events that have happened to the direct message, in order,
    // up to the first that leaves the thread something to do.
    DirectHandOver::Step apply_events();
    // Does what a move of the direct message says (the sink, the row), without the mutex.
    void perform(DirectHandOver::Step step);
    // How a claim of this process ends: the message was handed over (straight from a connection,
    // or from the spool), or waits again (after a failure of the sink, or not).
    enum class ClaimEnd { DeliveredOverTcp, DeliveredFromSpool, WaitsAgain, Failed };
    // Ends the claim on `row`; one the spool refuses (locked past its busy timeout) is ended again
    // at the next drain, so that no message stays claimed by a listener that runs on.
    void end_claim(std::int64_t row, ClaimEnd end);
    static DbResult<void> end_claim_in(Database& db, std::int64_t row, ClaimEnd end);
    // The claims on `rows` are ended at the next drain, each as it says.
    void leave_unsettled(const std::map<std::int64_t, ClaimEnd>& rows);
    // Ends, in one write, the claims the spool refused before.
    void end_unsettled_claims();
    void forget_old_history();
    void record_failure(std::int64_t row, std::int64_t failures);
    std::optional<std::chrono::steady_clock::time_point> next_retry();  // with the mutex held

    SpoolConnection& spool_;
    const std::filesystem::path perch_;
    const WallClock clock_;
    const MessageSink& sink_;
    const std::function<bool()>& stopping_;
    const ListenOptions& options_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool finishing_ = false;
    bool busy_ = true;
    bool spool_changed_ = false;

    // The message offered straight from a connection: moved by the hand-over thread only (in
    // apply_events), read by an offer that asks whether the thread is free.
    DirectHandOver direct_;
    // What has happened to it and is yet to move it, in order: the intake's offer, that it gave up
    // waiting and where it kept the message, and the sink's answer.
    std::deque<DirectHandOver::Event> events_;
    // The sink's answer for the offer that waits, given in the move that ends its wait.
    std::optional<DirectHandOver::TellOffer> told_;
    // Parked messages found at the start: each is tried once more (a program mended since, say).
    std::set<std::int64_t> retry_once_;  // the thread's own, once started

    // Claims whose end the spool refused, ended again at the next drain.
    std::map<std::int64_t, ClaimEnd> unsettled_;
    // When each message whose hand-over failed may be tried again.
    std::map<std::int64_t, std::chrono::steady_clock::time_point> retry_at_;
    std::chrono::steady_clock::time_point next_stale_check_{};  // the thread's own
    std::chrono::steady_clock::time_point next_forgetting_{};   // the thread's own
    std::chrono::steady_clock::time_point next_checkpoint_{};   // the thread's own
    // The newest message kept for the inbox that `arrived` has been told of (the thread's own).
    std::int64_t newest_kept_ = 0;
    // When a drain cut short by the spool (locked, damaged) is tried again.
    std::optional<std::chrono::steady_clock::time_point> drain_again_;
    std::thread thread_;
};

}  // namespace kiv
