#include "agent/hand_over.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <variant>

#include "platform/file_access.h"
#include "store/files.h"
#include "store/history.h"
#include "store/parked.h"
#include "store/spool.h"
#include "store/spool_claims.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// How often claims of ended processes (an inbox reader killed midway) are given back while the
// listener runs; it gives back those of its own predecessor at its start.
constexpr std::chrono::seconds kStaleClaimCheck{30};

// How often the history older than its retention is forgotten while the listener runs (and once at
// its start): a day's retention is the shortest there is, so an hour late is little.
constexpr std::chrono::hours kForgetHistoryEvery{1};

// How long a listener has written nothing before it checkpoints what it wrote (SQLite also does once
// the WAL reaches its size limit): a second keeps the WAL short without a checkpoint among messages.
constexpr std::chrono::seconds kCheckpointWhenIdleFor{1};

// A drain claims this many waiting messages in one write, then hands them over one at a time: a
// backlog costs a commit per chunk, not one per message, while an inbox reader beside the listener
// finds the rest unclaimed.
constexpr std::size_t kDrainChunk = 32;

}  // namespace

HandOver::HandOver(SpoolConnection& spool, const MessageSink& sink, const std::function<bool()>& stopping,
                   const ListenOptions& options, WallClock clock)
    : spool_(spool), perch_(spool.perch()), clock_(std::move(clock)), sink_(sink), stopping_(stopping), options_(options) {
    // Before the first connection is taken: a message left claimed by the agent's previous run
    // waits again, and the first frame goes straight to the sink unless the spool has messages to
    // hand over first.
    (void)release_stale_claims(perch_);
    next_stale_check_ = Clock::now() + kStaleClaimCheck;
    forget_old_history();
    if (const auto parked = parked_ids(perch_)) retry_once_.insert(parked->begin(), parked->end());
    const auto pending = pending_entries(perch_);
    busy_ = !pending || std::ranges::any_of(*pending, [&](const PendingEntry& row) {
        return (row.deferred < MAX_HAND_OVER_ATTEMPTS || retry_once_.contains(row.id)) && !kept_for_inbox(row.from_id);
    });
    spool_changed_ = busy_;
    thread_ = std::thread([this] { run(); });
}

HandOver::~HandOver() {
    finish();
}

void HandOver::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

HandOver::Offer HandOver::offer(std::shared_ptr<const ReceivedMessage> message, std::chrono::milliseconds limit) {
    if (kept_for_inbox(message->from)) return Offer::Busy;  // stored, and the drain tells of it
    std::unique_lock lock(mutex_);
    if (busy_ || finishing_ || direct_.state() != DirectHandOver::State::Idle || !events_.empty()) return Offer::Busy;
    events_.emplace_back(DirectHandOver::Offered{std::move(message)});
    busy_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, limit, [&] { return told_.has_value(); })) {
        events_.emplace_back(DirectHandOver::GaveUp{});  // the thread applies it once the sink is done
        return Offer::Underway;
    }
    const DirectHandOver::TellOffer told = *std::exchange(told_, std::nullopt);
    return told.taken ? Offer::Taken : told.interrupted ? Offer::Interrupted : Offer::Refused;
}

void HandOver::settle(std::optional<std::int64_t> row) {
    {
        std::lock_guard lock(mutex_);
        events_.emplace_back(DirectHandOver::Settled{row});
    }
    changed_.notify_all();
}

DirectHandOver::Step HandOver::apply_events() {
    while (!events_.empty()) {
        DirectHandOver::Event event = std::move(events_.front());
        events_.pop_front();
        DirectHandOver::Step step = direct_.advance(std::move(event));
        if (auto* told = std::get_if<DirectHandOver::TellOffer>(&step)) {
            // Told under the lock of the move itself: the offer either has the answer or gave up
            // before the sink's part ended.
            told_ = *told;
            changed_.notify_all();
            continue;
        }
        if (!std::holds_alternative<std::monostate>(step)) return step;
    }
    return {};
}

void HandOver::perform(DirectHandOver::Step step) {
    if (auto* give = std::get_if<DirectHandOver::GiveToSink>(&step)) {
        SinkAnswer answer = take(*give->message);
        const bool interrupted = !answer.taken && stopping_();
        DirectHandOver::Step next;
        {
            // Applied at once, after what the intake posted meanwhile: an offer that gives up
            // from here on finds the answer given.
            std::lock_guard lock(mutex_);
            events_.emplace_back(DirectHandOver::Answered{std::move(answer), interrupted});
            next = apply_events();
        }
        perform(std::move(next));
        return;
    }
    if (auto* end = std::get_if<DirectHandOver::EndClaim>(&step)) {
        if (end->answer.taken) {
            end_claim(end->row, ClaimEnd::DeliveredOverTcp);
            return;
        }
        const bool failed = !stopping_();
        end_claim(end->row, failed ? ClaimEnd::Failed : ClaimEnd::WaitsAgain);
        if (failed) {
            note_failure(end->row, end->answer.failure);
            record_failure(end->row, 1);
        }
        spool_changed();
        return;
    }
    if (auto* refused = std::get_if<DirectHandOver::KeepRefusal>(&step)) {
        // Stored counted as failed once: tried again after the first wait.
        note_failure(refused->row, refused->failure);
        record_failure(refused->row, 1);
        spool_changed();
    }
}

void HandOver::note_failure(std::int64_t row, const std::string& reason) {
    // Only the history shows it: a note that cannot be kept costs the message nothing.
    if (!reason.empty()) (void)note_hand_over_failure(perch_, row, reason);
}

void HandOver::spool_changed() {
    {
        std::lock_guard lock(mutex_);
        spool_changed_ = true;
    }
    changed_.notify_all();
}

void HandOver::record_failure(std::int64_t row, std::int64_t failures) {
    std::lock_guard lock(mutex_);
    if (failures >= MAX_HAND_OVER_ATTEMPTS) {
        retry_at_.erase(row);  // parked: the inbox shows it, the listener no longer tries
        return;
    }
    retry_at_[row] = Clock::now() + options_.retry_backoff * (std::int64_t{1} << (failures - 1));
}

std::optional<Clock::time_point> HandOver::next_retry() {
    std::optional<Clock::time_point> next;
    for (const auto& [row, at] : retry_at_) next = next ? std::min(*next, at) : at;
    return next;
}

DbResult<void> HandOver::end_claim_in(Database& db, std::int64_t row, ClaimEnd end) {
    switch (end) {
        case ClaimEnd::DeliveredOverTcp:
        case ClaimEnd::DeliveredFromSpool:
            return finish_claim_in(db, row, end == ClaimEnd::DeliveredOverTcp);
        case ClaimEnd::WaitsAgain:
        case ClaimEnd::Failed:
            break;
    }
    return release_claim_in(db, row, end == ClaimEnd::Failed);
}

void HandOver::end_claim(std::int64_t row, ClaimEnd end) {
    if (spool_.run(Transaction::Write, [&](Database& db) { return end_claim_in(db, row, end); })) return;
    leave_unsettled({{row, end}});
}

void HandOver::leave_unsettled(const std::map<std::int64_t, ClaimEnd>& rows) {
    // Left claimed by a listener that runs on, the message would wait unseen until its next start.
    std::lock_guard lock(mutex_);
    for (const auto& [row, end] : rows) unsettled_.insert_or_assign(row, end);
    drain_again_ = Clock::now() + options_.retry_backoff;
}

void HandOver::end_unsettled_claims() {
    std::map<std::int64_t, ClaimEnd> unsettled;
    {
        std::lock_guard lock(mutex_);
        unsettled.swap(unsettled_);
    }
    if (unsettled.empty()) return;
    // Together, in one write: a spool that refuses it again is tried again at the next drain.
    const auto ended = spool_.run(Transaction::Write, [&](Database& db) -> DbResult<void> {
        for (const auto& [row, end] : unsettled) {
            if (auto done = end_claim_in(db, row, end); !done) return done;
        }
        return {};
    });
    if (!ended) leave_unsettled(unsettled);
}

void HandOver::forget_old_history() {
    next_forgetting_ = Clock::now() + kForgetHistoryEvery;
    // Not forgetting (a spool locked for long, say) only keeps a little more for a while.
    (void)forget_history_before(perch_, unix_seconds(clock_()) - options_.history_retention.value_or(std::chrono::days(DEFAULT_HISTORY_DAYS)).count());
}

bool HandOver::kept_for_inbox(std::string_view from) const {
    return options_.keep_for_inbox && options_.keep_for_inbox(from);
}

SinkAnswer HandOver::take(const ReceivedMessage& message) {
    try {
        return sink_(message);
    } catch (const std::exception& failure) {
        return {false, failure.what()};  // a sink that throws (out of memory, say) has not taken the message
    }
}

void HandOver::run() {
    for (;;) {
        DirectHandOver::Step step;  // none: the spool is drained
        {
            // Looking for work takes the lock, so that an offer finds this thread either idle (and
            // is taken at once) or busy, never in between.
            std::unique_lock lock(mutex_);
            for (;;) {
                step = apply_events();
                if (!std::holds_alternative<std::monostate>(step)) break;
                if (direct_.awaits_row()) {
                    // The intake is storing the message: its row is ended before anything else, the
                    // end of the thread included.
                    changed_.wait(lock, [&] { return !events_.empty(); });
                    continue;
                }
                if (finishing_) return;
                const auto now = Clock::now();
                auto retry = next_retry();
                if (drain_again_) retry = retry ? std::min(*retry, *drain_again_) : *drain_again_;
                if (spool_changed_ || (retry && *retry <= now) || now >= next_stale_check_ ||
                    path_exists(perch_ / ".has-messages")) {
                    spool_changed_ = false;
                    drain_again_.reset();
                    break;
                }
                busy_ = false;
                if (now >= next_checkpoint_) {
                    // Idle: what was written is checkpointed once nothing more comes, so the WAL stays
                    // short.
                    spool_.checkpoint_if_idle(kCheckpointWhenIdleFor);
                    next_checkpoint_ = now + kCheckpointWhenIdleFor;
                }
                changed_.wait_until(lock, retry ? std::min(*retry, now + LISTEN_POLL_INTERVAL) : now + LISTEN_POLL_INTERVAL);
            }
            busy_ = true;
        }
        if (std::holds_alternative<std::monostate>(step)) {
            drain_spool();
        } else {
            perform(std::move(step));
        }
    }
}

bool HandOver::hand_over_chunk(const std::vector<PendingEntry>& rows) {
    if (stopping_()) return true;  // nothing claimed: the agent is ending, and the next start drains
    std::vector<std::int64_t> ids;
    for (const PendingEntry& row : rows) ids.push_back(row.id);
    auto claimed = spool_.run(Transaction::Write, [&](Database& db) { return claim_messages_in(db, ids); });
    if (!claimed) return false;
    ids = std::move(*claimed);  // those now ours, in order; the front is the next to hand over

    // The claims not yet handed over wait again, when the drain ends before them.
    const auto give_back_from = [&](std::size_t next) {
        const std::vector<std::int64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(next), ids.end());
        if (rest.empty()) return;
        if (!spool_.run(Transaction::Write, [&](Database& db) { return end_claims_in(db, rest, false); })) {
            // Not tried again one by one now, each waiting out the busy timeout: at the next drain.
            std::map<std::int64_t, ClaimEnd> waiting;
            for (const std::int64_t id : rest) waiting.emplace(id, ClaimEnd::WaitsAgain);
            leave_unsettled(waiting);
        }
    };
    std::size_t next = 0;
    for (const PendingEntry& row : rows) {
        if (next == ids.size()) break;
        if (ids[next] != row.id) continue;  // another reader has it, or took it
        bool finishing = false;
        {
            std::lock_guard lock(mutex_);
            finishing = finishing_;
        }
        if (finishing || stopping_()) {
            give_back_from(next);
            return true;
        }
        auto message = spool_.run(Transaction::Read, [&](Database& db) { return message_by_id_in(db, row.id); });
        if (!message || !*message) {
            give_back_from(next);  // read again next time
            return false;
        }
        ++next;
        const SinkAnswer answer = take({row.id, std::move((*message)->from_id), std::move((*message)->body),
                                        MessageVia::Spool, (*message)->created_at});
        if (answer.taken) {
            // Marked at once, each on its own: a listener killed hands over again at its next start
            // only the message it was on.
            end_claim(row.id, ClaimEnd::DeliveredFromSpool);
            std::lock_guard lock(mutex_);
            retry_at_.erase(row.id);
        } else if (stopping_()) {
            end_claim(row.id, ClaimEnd::WaitsAgain);
        } else {
            end_claim(row.id, ClaimEnd::Failed);
            note_failure(row.id, answer.failure);
            record_failure(row.id, row.deferred + 1);
        }
    }
    give_back_from(next);
    return true;
}

void HandOver::drain_spool() {
    if (Clock::now() >= next_stale_check_) {
        // Claims of ended processes: the message they were handing over waits again.
        (void)release_stale_claims(perch_);
        next_stale_check_ = Clock::now() + kStaleClaimCheck;
    }
    if (Clock::now() >= next_forgetting_) forget_old_history();
    end_unsettled_claims();
    // The marker goes first: a message queued while we drain writes it again, and the next look
    // finds it.
    (void)remove_file(perch_ / ".has-messages");
    // The list first, each body only once its message is claimed: many large messages waiting are
    // never all in memory at once.
    // A drain the spool cuts short (locked past its busy timeout) is tried again soon, not at the
    // next marker: the messages it left would wait, and newer ones overtake them.
    const auto cut_short = [&] {
        std::lock_guard lock(mutex_);
        drain_again_ = Clock::now() + options_.retry_backoff;
    };
    const auto pending = spool_.run(Transaction::Read, [&](Database& db) { return pending_entries_in(db, unix_seconds(clock_())); });
    if (!pending) {
        cut_short();
        return;
    }
    std::set<std::int64_t> seen;
    std::int64_t newest_seen = 0;
    // Told on every way out of the drain, a cut-short one included: a kept message is news once.
    struct TellArrived {
        const ListenOptions& options;
        bool due = false;
        ~TellArrived() {
            if (!due || !options.arrived) return;
            try {
                options.arrived();
            } catch (const std::exception&) {
                // Whoever is told looks at the inbox again next time anyway.
            }
        }
    } tell{options_};
    std::vector<PendingEntry> chunk;
    for (const PendingEntry& row : *pending) {
        seen.insert(row.id);
        newest_seen = std::max(newest_seen, row.id);
        if (kept_for_inbox(row.from_id)) {
            // Left for the inbox: only news once.
            tell.due = tell.due || row.id > newest_kept_;
            newest_kept_ = std::max(newest_kept_, row.id);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (finishing_) return;
            // Parked, unless found so at the start: then tried once more.
            if (row.deferred >= MAX_HAND_OVER_ATTEMPTS && !retry_once_.erase(row.id)) continue;
            if (const auto at = retry_at_.find(row.id); at != retry_at_.end() && at->second > Clock::now()) continue;
        }
        chunk.push_back(row);
        if (chunk.size() < kDrainChunk) continue;
        if (!hand_over_chunk(chunk)) return cut_short();
        chunk.clear();
    }
    if (!chunk.empty() && !hand_over_chunk(chunk)) return cut_short();
    // Rows no longer waiting (another reader took them, their lifetime ran out) need no retry; a row
    // stored since the read keeps its own, which cannot be due yet.
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(retry_at_, [&](const auto& entry) {
        return !seen.contains(entry.first) && (entry.first <= newest_seen || entry.second <= now);
    });
}

}  // namespace kiv
