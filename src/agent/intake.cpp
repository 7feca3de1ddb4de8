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
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finishing_ || !frames_.empty(); });
        if (frames_.empty()) return;  // finishing, and every frame answered
        ArrivedFrame frame = std::move(frames_.front());
        frames_.pop_front();
        lock.unlock();
        const std::size_t reserved = frame.reserved;
        answer(frame);
        done_(reserved);
    }
}

void Intake::answer(ArrivedFrame& frame) {
    switch (frame.connection.peer_state()) {
        case TcpConnection::PeerState::Gone:
            return;  // the sender gave up waiting and has stored the message itself
        case TcpConnection::PeerState::SentMore:
            frame.connection.reset();  // one frame per connection: this is no sender of ours
            return;
        case TcpConnection::PeerState::Waiting:
        case TcpConnection::PeerState::Closed:  // a sender that waits for no acknowledgement
            break;
    }
    FrameText parsed = parse_frame_text(std::move(frame.text));
    if (frame.held) {
        hold_aside(parsed, frame.peer);
        return;  // unanswered: its sender has closed, and waits for no answer
    }
    auto message = std::make_shared<const ReceivedMessage>(
        ReceivedMessage{std::nullopt, std::move(parsed.from), std::move(parsed.text), MessageVia::Tcp, unix_seconds(clock_())});

    auto store = [&](bool claimed, std::int64_t failures) {
        auto row = spool_.run(Transaction::Write, [&](Database& db) {
            return store_received_in(db, {message->from, message->body, message->received, claimed, failures});
        });
        if (!row && options_.report_loss) {
            // Unanswered, a sender of ours stores the message itself; one that waits for no answer
            // has counted it delivered.
            options_.report_loss("a message received over TCP could be neither handed over nor stored: " +
                                 row.error().text());
        }
        return row;
    };
    bool store_only = false;
    {
        std::lock_guard lock(mutex_);
        store_only = store_only_;
    }
    // Where the message stands among the spool's messages, should it be handed straight over: taken
    // before the hand-over, so that a message stored meanwhile comes after it in the history, as the
    // agent was given them. Without it the message is kept where its history row is written.
    std::optional<std::int64_t> arrived_after;
    if (history_ && !store_only) {
        if (auto mark = history_->arrival_mark()) arrived_after = *mark;
    }
    const HandOver::Offer offered =
        store_only ? HandOver::Offer::Busy : hand_over_.offer(message, DIRECT_HAND_OVER_LIMIT);
    switch (offered) {
        case HandOver::Offer::Taken:
            if (history_) {
                auto kept = history_->keep({message->from, message->body, message->received, arrived_after});
                // The agent has the message: its sender is answered all the same, or it would send it again.
                if (!kept && options_.report_loss) {
                    options_.report_loss("a message handed over could not be kept in the history: " + kept.error().text());
                }
            }
            acknowledge(frame.connection);
            return;
        case HandOver::Offer::Underway: {
            // Committed, claimed: the answer goes at once; the hand-over ends the claim once the sink
            // is done.
            const auto row = store(true, 0);
            if (row) acknowledge(frame.connection);
            hand_over_.settle(row ? std::optional<std::int64_t>(*row) : std::nullopt);
            return;
        }
        case HandOver::Offer::Refused: {
            // Stored as failed once; the hand-over keeps why, beside the row.
            const auto row = store(false, 1);
            if (row) acknowledge(frame.connection);
            hand_over_.settle(row ? std::optional<std::int64_t>(*row) : std::nullopt);
            return;
        }
        case HandOver::Offer::Interrupted:  // not taken because the agent is ending: no failure of the message
        case HandOver::Offer::Busy: {
            const auto row = store(false, 0);
            if (!row) return;
            acknowledge(frame.connection);
            hand_over_.spool_changed();
            return;
        }
    }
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
