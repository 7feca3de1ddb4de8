#pragma once

// The course of a message offered straight from a connection (HandOver::offer), from the offer to
// the end of its spool row, as one state machine. The hand-over thread alone moves it: it applies
// each event in the order it happened, the intake thread's (the offer, that the offer gave up
// waiting, where the message is kept) and its own (the sink's answer). Each move says what the
// hand-over thread does next. It holds no lock and touches nothing: HandOver keeps it under its own
// lock, and does what the moves say.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kiv/listen.h"

namespace kiv {

class DirectHandOver {
public:
    enum class State {
        Idle,       // no message offered straight over: the thread is free for one, or at the spool
        WithSink,   // the sink has it, and the offer waits for the answer
        Underway,   // the sink has it; the offer gave up waiting, and where the message is kept is to come
        RowKnown,   // the sink has it; the intake has said where the message is kept (claimed), or that it is not
        RowToCome,  // the sink has answered after the offer gave up waiting; where the message is kept is to come
        Refused,    // the sink refused it within the offer's wait; the row the intake stores it in (counted as
                    // failed once) is to come, to keep why
    };

    // The intake's events.
    struct Offered {
        std::shared_ptr<const ReceivedMessage> message;
    };
    struct GaveUp {};  // the offer's wait ran out: the offer said Underway
    struct Settled {
        std::optional<std::int64_t> row;  // absent: the message could not be stored
    };
    // The hand-over thread's own: what the sink answered, and whether the agent was ending then (the
    // message not taken for that reason, which is no failure of it).
    struct Answered {
        SinkAnswer answer;
        bool interrupted = false;
    };
    using Event = std::variant<Offered, GaveUp, Settled, Answered>;

    // What the hand-over thread does after a move: nothing more, give the message to the sink, tell
    // the offer that still waits, end the claim on the message's row as the sink's answer says, or
    // keep why the sink refused the message stored in `row`.
    struct GiveToSink {
        std::shared_ptr<const ReceivedMessage> message;
    };
    struct TellOffer {
        bool taken = false;
        bool interrupted = false;
    };
    struct EndClaim {
        std::int64_t row = 0;
        SinkAnswer answer;
    };
    struct KeepRefusal {
        std::int64_t row = 0;
        std::string failure;
    };
    using Step = std::variant<std::monostate, GiveToSink, TellOffer, EndClaim, KeepRefusal>;

    // Every transition is here. An event that cannot come in the current state (a settle no offer
    // asked for, say) changes nothing.
    Step advance(Event event);

    State state() const { return state_; }
    // The message is done with the sink and its row is all the thread waits for.
    bool awaits_row() const { return state_ == State::RowToCome || state_ == State::Refused; }

private:
    Step on(Offered event);
    Step on(GaveUp event);
    Step on(Settled event);
    Step on(Answered event);

    State state_ = State::Idle;
    std::optional<std::int64_t> row_;  // RowKnown: where the message is kept
    SinkAnswer answer_{false};         // RowToCome, Refused: what the sink answered
};

}  // namespace kiv
