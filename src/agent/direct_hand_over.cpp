#include "agent/direct_hand_over.h"

#include <utility>

namespace kiv {

DirectHandOver::Step DirectHandOver::advance(Event event) {
    return std::visit([this](auto&& happened) { return on(std::move(happened)); }, std::move(event));
}

DirectHandOver::Step DirectHandOver::on(Offered event) {
    if (state_ != State::Idle) return {};  // the offer asks first: it comes only when the thread is free
    state_ = State::WithSink;
    return GiveToSink{std::move(event.message)};
}

DirectHandOver::Step DirectHandOver::on(GaveUp) {
    // Only while the offer waits: once the sink has answered, the offer takes the answer instead.
    if (state_ == State::WithSink) state_ = State::Underway;
    return {};
}

DirectHandOver::Step DirectHandOver::on(Settled event) {
    switch (state_) {
        case State::Underway:
            state_ = State::RowKnown;
            row_ = event.row;
            return {};
        case State::RowToCome:
            state_ = State::Idle;
            // Not stored: the sender, left without an acknowledgement, has stored the message itself.
            if (!event.row) return {};
            return EndClaim{*event.row, std::move(answer_)};
        case State::Refused:
            state_ = State::Idle;
            if (!event.row) return {};  // not stored, as above
            return KeepRefusal{*event.row, std::move(answer_.failure)};
        default:
            return {};
    }
}

DirectHandOver::Step DirectHandOver::on(Answered event) {
    switch (state_) {
        case State::WithSink: {
            const TellOffer told{event.answer.taken, event.interrupted};
            if (!event.answer.taken && !event.interrupted) {
                state_ = State::Refused;
                answer_ = std::move(event.answer);
            } else {
                state_ = State::Idle;
            }
            return told;
        }
        case State::Underway:
            state_ = State::RowToCome;
            answer_ = std::move(event.answer);
            return {};
        case State::RowKnown: {
            state_ = State::Idle;
            const auto row = std::exchange(row_, std::nullopt);
            if (!row) return {};  // not stored: see on(Settled)
            return EndClaim{*row, std::move(event.answer)};
        }
        default:
            return {};
    }
}

}  // namespace kiv
