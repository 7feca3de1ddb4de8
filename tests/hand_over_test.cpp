#include "agent/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/direct_hand_over.h"
#include "store/history.h"
#include "store/spool_claims.h"
#include "support/home_fixture.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Direct = DirectHandOver;

// A bound for a starved machine (TSan, wine beside a build), not a time any test waits out.
constexpr auto kBound = 60s;

std::string state_name(Direct::State state) {
    switch (state) {
        case Direct::State::Idle: return "Idle";
        case Direct::State::WithSink: return "WithSink";
        case Direct::State::Underway: return "Underway";
        case Direct::State::RowKnown: return "RowKnown";
        case Direct::State::RowToCome: return "RowToCome";
        case Direct::State::Refused: return "Refused";
    }
    return "?";
}

std::string answer_text(const SinkAnswer& answer) {
    return answer.taken ? "taken" : "refused: " + answer.failure;
}

std::string step_text(const Direct::Step& step) {
    if (std::holds_alternative<Direct::GiveToSink>(step)) return "to the sink";
    if (const auto* told = std::get_if<Direct::TellOffer>(&step)) {
        return std::string("tell ") + (told->taken ? "taken" : told->interrupted ? "interrupted" : "refused");
    }
    if (const auto* end = std::get_if<Direct::EndClaim>(&step)) {
        return "end the claim on " + std::to_string(end->row) + ", " + answer_text(end->answer);
    }
    if (const auto* refused = std::get_if<Direct::KeepRefusal>(&step)) {
        return "keep why " + std::to_string(refused->row) + " was refused: " + refused->failure;
    }
    return "-";
}

// Every order the events of a direct message can come in: after each event, the state and what the
// hand-over thread is to do. The message ends once (Idle), its row ended as the sink answered, or
// never touched when it was not stored.
TEST(DirectHandOver, EachOrderOfEventsEndsTheMessageOnceAsTheSinkAnswered) {
    const auto message = std::make_shared<const ReceivedMessage>(
        ReceivedMessage{std::nullopt, "boss", "hi", MessageVia::Tcp, 1});
    const Direct::Event offered = Direct::Offered{message};
    const Direct::Event gave_up = Direct::GaveUp{};
    const Direct::Event taken = Direct::Answered{SinkAnswer(true)};
    const Direct::Event refused = Direct::Answered{SinkAnswer(false, "no room")};
    const Direct::Event interrupted = Direct::Answered{SinkAnswer(false), true};
    const Direct::Event kept = Direct::Settled{7};
    const Direct::Event not_kept = Direct::Settled{std::nullopt};
    struct Case {
        const char* name;
        std::vector<std::pair<Direct::Event, std::string>> moves;  // each event, then "State: what to do"
    };
    const std::vector<Case> cases = {
        {"taken within the wait", {{offered, "WithSink: to the sink"}, {taken, "Idle: tell taken"}}},
        {"not taken, the agent ending", {{offered, "WithSink: to the sink"}, {interrupted, "Idle: tell interrupted"}}},
        {"refused within the wait, then stored",
         {{offered, "WithSink: to the sink"}, {refused, "Refused: tell refused"}, {kept, "Idle: keep why 7 was refused: no room"}}},
        {"refused within the wait, not stored",
         {{offered, "WithSink: to the sink"}, {refused, "Refused: tell refused"}, {not_kept, "Idle: -"}}},
        {"the offer gives up, the row comes, then the answer",
         {{offered, "WithSink: to the sink"}, {gave_up, "Underway: -"}, {kept, "RowKnown: -"},
          {taken, "Idle: end the claim on 7, taken"}}},
        {"the offer gives up, the answer comes, then the row",
         {{offered, "WithSink: to the sink"}, {gave_up, "Underway: -"}, {refused, "RowToCome: -"},
          {kept, "Idle: end the claim on 7, refused: no room"}}},
        {"the offer gives up, not stored, then the answer",
         {{offered, "WithSink: to the sink"}, {gave_up, "Underway: -"}, {not_kept, "RowKnown: -"}, {taken, "Idle: -"}}},
        {"the offer gives up, the answer, then not stored",
         {{offered, "WithSink: to the sink"}, {gave_up, "Underway: -"}, {taken, "RowToCome: -"}, {not_kept, "Idle: -"}}},
        // What cannot come changes nothing: an offer while one is under way (it asks first and is
        // told Busy), a settle no offer asked for.
        {"events out of turn",
         {{kept, "Idle: -"}, {offered, "WithSink: to the sink"}, {offered, "WithSink: -"}, {gave_up, "Underway: -"},
          {gave_up, "Underway: -"}, {offered, "Underway: -"}}},
    };
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.name);
        Direct direct;
        for (const auto& [event, expected] : tried.moves) {
            const Direct::Step step = direct.advance(event);
            EXPECT_EQ(state_name(direct.state()) + ": " + step_text(step), expected);
        }
    }
}

// A sink that holds each message until the test gives its answer.
class HeldSink {
public:
    SinkAnswer take(const ReceivedMessage&) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kBound, [&] { return answer_.has_value(); })) return {false, "not answered by the test"};
        returned_ = true;
        changed_.notify_all();
        return *answer_;
    }
    void answer(SinkAnswer answer) {
        {
            std::lock_guard lock(mutex_);
            answer_ = std::move(answer);
        }
        changed_.notify_all();
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return answer_.has_value();
    }
    bool wait_returned() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return returned_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<SinkAnswer> answer_;
    bool returned_ = false;
};

std::string offer_name(std::optional<HandOver::Offer> offer) {
    if (!offer) return "none";
    switch (*offer) {
        case HandOver::Offer::Taken: return "Taken";
        case HandOver::Offer::Refused: return "Refused";
        case HandOver::Offer::Interrupted: return "Interrupted";
        case HandOver::Offer::Busy: return "Busy";
        case HandOver::Offer::Underway: return "Underway";
    }
    return "?";
}

// The hand-over with a real spool, the test in the intake's place: it offers a message, stores it
// as the offer's answer says (claimed after Underway, failed once after Refused) and settles, while
// the sink answers when the test lets it.
class HandOverRows : public testing::HomeTest {
protected:
    // Where the message's row stands once the hand-over has finished.
    static std::string row_end(const fs::path& perch) {
        testing::SqliteProbe probe(perch / "spool.db");
        const bool notes = probe.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'hand_over_failures'") == "1";
        const auto rows = probe.rows(
            "SELECT CASE WHEN delivered = " + std::to_string(DELIVERED_OVER_TCP) +
            " THEN 'delivered over TCP' WHEN delivered < 0 THEN 'claimed' WHEN delivered > 0 THEN 'delivered from the spool'"
            " WHEN deferred = 0 THEN 'waiting' ELSE 'waiting, failed ' || deferred END" +
            (notes ? " || COALESCE((SELECT ': ' || reason FROM hand_over_failures WHERE message_id = messages.id), '')"
                   : std::string()) +
            " FROM messages");
        if (rows.empty()) return "never stored";
        return rows.size() == 1 ? rows[0] : "more than one row";
    }

    std::optional<HeldSink> held_;  // one for each case
    const MessageSink sink_ = [this](const ReceivedMessage& message) { return held_->take(message); };
    std::atomic<bool> ending_{false};
    const std::function<bool()> stopping_ = [this] { return ending_.load(); };
    // A message refused is tried again only after the test.
    const ListenOptions options_ = [] {
        ListenOptions options;
        options.retry_backoff = std::chrono::hours(1);
        return options;
    }();
};

// The events of a message offered straight from a connection in each order the intake and the sink
// can give them, and where its spool row ends: delivered, waiting again (a failure counted and its
// reason kept, or not when the agent was ending), or never stored. Finishing waits for the message
// under way and for its row.
TEST_F(HandOverRows, TheRowOfADirectMessageEndsAsTheSinkAnsweredInEveryOrder) {
    enum class Step {
        SinkTakes,    // the sink answers taken (at once, if it is given the message later)
        SinkRefuses,  // the sink answers refused, "no room"
        Offer,        // within the wait when the sink has its answer already, else the offer gives up
        Store,        // stores the message as the offer's answer says, and settles with its row
        NotStored,    // settles with no row: the message could not be stored
        Finish,       // finish() on a thread of its own
        AgentEnds,    // `stopping` says so from now on
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        HandOver::Offer offered;
        std::string row_end;
    };
    using enum Step;
    const std::vector<Case> cases = {
        {"taken within the wait", {SinkTakes, Offer}, HandOver::Offer::Taken, "never stored"},
        {"refused within the wait", {SinkRefuses, Offer, Store}, HandOver::Offer::Refused, "waiting, failed 1: no room"},
        {"refused within the wait, not stored", {SinkRefuses, Offer, NotStored}, HandOver::Offer::Refused, "never stored"},
        {"not taken within the wait, the agent ending", {AgentEnds, SinkRefuses, Offer}, HandOver::Offer::Interrupted,
         "never stored"},
        {"stored before the sink takes it", {Offer, Store, SinkTakes}, HandOver::Offer::Underway, "delivered over TCP"},
        {"taken before it is stored", {Offer, SinkTakes, Store}, HandOver::Offer::Underway, "delivered over TCP"},
        {"stored before the sink refuses it", {Offer, Store, SinkRefuses}, HandOver::Offer::Underway,
         "waiting, failed 1: no room"},
        {"refused before it is stored", {Offer, SinkRefuses, Store}, HandOver::Offer::Underway, "waiting, failed 1: no room"},
        {"not stored, then taken", {Offer, NotStored, SinkTakes}, HandOver::Offer::Underway, "never stored"},
        {"refused as the agent ends", {Offer, Store, AgentEnds, SinkRefuses}, HandOver::Offer::Underway, "waiting"},
        {"finished while the sink has it", {Offer, Store, Finish, SinkTakes}, HandOver::Offer::Underway,
         "delivered over TCP"},
        {"finished before it is stored", {Offer, Finish, SinkRefuses, Store}, HandOver::Offer::Underway,
         "waiting, failed 1: no room"},
    };
    int index = 0;
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.name);
        held_.emplace();
        ending_ = false;
        const fs::path perch = owlery() / ("case" + std::to_string(index++));
        fs::create_directories(perch);
        const auto message = std::make_shared<const ReceivedMessage>(
            ReceivedMessage{std::nullopt, "boss", "hi", MessageVia::Tcp, 1});
        std::optional<HandOver::Offer> offered;
        {
            SpoolConnection spool(perch);
            HandOver hand_over(spool, sink_, stopping_, options_);
            std::thread finisher;
            std::atomic<bool> finished{false};
            for (const Step step : tried.steps) {
                // Whatever comes after finish() is under way still: finish waits for it.
                if (finisher.joinable()) {
                    EXPECT_FALSE(finished);
                }
                switch (step) {
                    case SinkTakes:
                    case SinkRefuses:
                        held_->answer(step == SinkTakes ? SinkAnswer(true) : SinkAnswer(false, "no room"));
                        if (offered) {
                            EXPECT_TRUE(held_->wait_returned());
                        }
                        break;
                    case Offer:
                        offered = hand_over.offer(message, held_->answered() ? std::chrono::milliseconds(kBound) : 10ms);
                        break;
                    case Store: {
                        const bool claimed = offered == HandOver::Offer::Underway;
                        const auto row = store_received(perch, message->from, message->body, claimed, claimed ? 0 : 1);
                        EXPECT_TRUE(row) << (row ? std::string() : row.error().text());
                        hand_over.settle(row ? std::optional<std::int64_t>(*row) : std::nullopt);
                        break;
                    }
                    case NotStored:
                        hand_over.settle(std::nullopt);
                        break;
                    case Finish:
                        finisher = std::thread([&] {
                            hand_over.finish();
                            finished = true;
                        });
                        break;
                    case AgentEnds:
                        ending_ = true;
                        break;
                }
            }
            if (finisher.joinable()) finisher.join();
        }
        EXPECT_EQ(offer_name(offered), offer_name(tried.offered));
        EXPECT_EQ(row_end(perch), tried.row_end);
    }
}

}  // namespace
}  // namespace kiv
