#include "agent/intake.h"

#include <memory>
#include <utility>

#include "delivery/frame.h"
#include "store/held_frames.h"
#include "store/spool.h"
#include "store/spool_claims.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// The acknowledgement is one byte into a connection that has sent its frame and reads: it goes at
// once, and a sender that has gone just misses it.
constexpr std::chrono::milliseconds kAcknowledgeLimit{1000};

void acknowledge(TcpConnection& connection) {
    (void)connection.write_all(std::string_view(&FRAME_ACK, 1), Clock::now() + kAcknowledgeLimit);
}

}  // namespace

Intake::Intake(SpoolConnection& spool, HandOver& hand_over, const ListenOptions& options, WallClock clock,
               std::function<void(std::size_t)> done)
    : spool_(spool), perch_(spool.perch()), clock_(std::move(clock)), hand_over_(hand_over), options_(options), done_(std::move(done)) {
    if (options_.history_retention.value_or(std::chrono::seconds(1)) > std::chrono::seconds::zero()) {
        history_.emplace(spool_);
    }
    thread_ = std::thread([this] { run(); });
}

Intake::~Intake() {
    finish();
}

void Intake::push(ArrivedFrame frame) {
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

void Intake::store_only() {
    std::lock_guard lock(mutex_);
    store_only_ = true;
}

void Intake::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Intake::run() {
    for (;;) {
        std::deque<ArrivedFrame> arrived;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return finishing_ || !frames_.empty(); });
            if (frames_.empty()) return;  // finishing, and every frame answered
            arrived.swap(frames_);
        }
        // In order of arrival: each straight to the sink while it takes them; from the first that
        // must wait in the spool on, every frame of those that came together is stored with it, in
        // one transaction, and all of their senders are answered once it is committed.
        std::vector<Arrival> to_store;
        for (ArrivedFrame& frame : arrived) {
            auto message = take_in(frame);
            if (message && (!to_store.empty() || !hand_straight_over(frame, *message))) {
                to_store.push_back({std::move(frame), std::move(*message)});
                continue;
            }
            done_(frame.reserved);
        }
        store_together(to_store);
    }
}

std::optional<std::shared_ptr<const ReceivedMessage>> Intake::take_in(ArrivedFrame& frame) {
    switch (frame.connection.peer_state()) {
        case TcpConnection::PeerState::Gone:
            return std::nullopt;  // the sender gave up waiting and has stored the message itself
        case TcpConnection::PeerState::SentMore:
            frame.connection.reset();  // one frame per connection: this is no sender of ours
            return std::nullopt;
        case TcpConnection::PeerState::Waiting:
        case TcpConnection::PeerState::Closed:  // a sender that waits for no acknowledgement
            break;
    }
    FrameText parsed = parse_frame_text(std::move(frame.text));
    if (frame.held) {
        hold_aside(parsed, frame.peer);
        return std::nullopt;  // unanswered: its sender has closed, and waits for no answer
    }
    return std::make_shared<const ReceivedMessage>(
        ReceivedMessage{std::nullopt, std::move(parsed.from), std::move(parsed.text), MessageVia::Tcp, unix_seconds(clock_())});
}

DbResult<std::int64_t> Intake::store(const ReceivedMessage& message, bool claimed, std::int64_t failures) {
    auto row = spool_.run(Transaction::Write, [&](Database& db) {
        return store_received_in(db, {message.from, message.body, message.received, claimed, failures});
    });
    if (!row) report_unstored(row.error());
    return row;
}

void Intake::report_unstored(const DbError& error) {
    // Unanswered, a sender of ours stores the message itself; one that waits for no answer has
    // counted it delivered.
    if (options_.report_loss) {
        options_.report_loss("a message received over TCP could be neither handed over nor stored: " + error.text());
    }
}

bool Intake::hand_straight_over(ArrivedFrame& frame, const std::shared_ptr<const ReceivedMessage>& message) {
    {
        std::lock_guard lock(mutex_);
        if (store_only_) return false;
    }
    if (hand_over_.kept_for_inbox(message->from)) return false;  // stored: no mark to take for an offer
    // Where the message stands among the spool's messages, should it be handed straight over: taken
    // before the hand-over, so that a message stored meanwhile comes after it in the history, as the
    // agent was given them. Without it the message is kept where its history row is written.
    std::optional<std::int64_t> arrived_after;
    if (history_) {
        if (auto mark = history_->arrival_mark()) arrived_after = *mark;
    }
    switch (hand_over_.offer(message, DIRECT_HAND_OVER_LIMIT)) {
        case HandOver::Offer::Taken:
            if (history_) {
                auto kept = history_->keep({message->from, message->body, message->received, arrived_after});
                // The agent has the message: its sender is answered all the same, or it would send it again.
                if (!kept && options_.report_loss) {
                    options_.report_loss("a message handed over could not be kept in the history: " + kept.error().text());
                }
            }
            acknowledge(frame.connection);
            return true;
        case HandOver::Offer::Underway: {
            // Committed, claimed: the answer goes at once; the hand-over ends the claim once the sink
            // is done.
            const auto row = store(*message, true, 0);
            if (row) acknowledge(frame.connection);
            hand_over_.settle(row ? std::optional<std::int64_t>(*row) : std::nullopt);
            return true;
        }
        case HandOver::Offer::Refused: {
            // Stored as failed once; the hand-over keeps why, beside the row.
            const auto row = store(*message, false, 1);
            if (row) acknowledge(frame.connection);
            hand_over_.settle(row ? std::optional<std::int64_t>(*row) : std::nullopt);
            return true;
        }
        case HandOver::Offer::Interrupted:  // not taken because the agent is ending: no failure of the message
        case HandOver::Offer::Busy:
            return false;
    }
    return false;
}

void Intake::store_together(std::vector<Arrival>& arrivals) {
    if (arrivals.empty()) return;
    const auto stored = spool_.run(Transaction::Write, [&](Database& db) -> DbResult<void> {
        for (const Arrival& arrival : arrivals) {
            const ReceivedMessage& message = *arrival.message;
            if (auto row = store_received_in(db, {message.from, message.body, message.received}); !row) {
                return std::unexpected(row.error());
            }
        }
        return {};
    });
    if (!stored) {
        for (std::size_t i = 0; i < arrivals.size(); ++i) report_unstored(stored.error());
    } else {
        for (Arrival& arrival : arrivals) acknowledge(arrival.frame.connection);
        hand_over_.spool_changed();
    }
    for (Arrival& arrival : arrivals) done_(arrival.frame.reserved);
    arrivals.clear();
}

void Intake::hold_aside(const FrameText& parsed, const std::string& peer) {
    const auto kept = hold_frame(perch_, parsed.from, parsed.text, peer, INTAKE_BUSY_TIMEOUT);
    if (!options_.report_door) return;
    const std::string sender = parsed.from.empty() ? std::string("a message with no sender") : "a message from '" + parsed.from + "'";
    const std::string why = " (from " + peer + ") closed its connection before its account could be told";
    if (!kept) {
        options_.report_door("lost " + sender + ": its sender" + why + ", and it could not be held aside: " + kept.error().text());
    } else if (!*kept) {
        options_.report_door("refused " + sender + ": its sender" + why + ", and as much is held aside as may be");
    } else {
        options_.report_door("held " + sender + " aside, unread: its sender" + why + "; `owl retry` takes it in");
    }
}

}  // namespace kiv
