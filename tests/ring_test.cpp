#include "kiv/ring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent/frame.h"
#include "common/spool_claims.h"
#include "kiv/listen.h"
#include "owl/send.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owlery_listing.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "reviewer" listening on a thread of its own; it answers each question in upper case unless told
// to keep quiet.
class Ring : public testing::HomeTest {
protected:
    void start_reviewer(bool answers = true) {
        auto hold = PerchHold::hold({.id = "reviewer"});
        ASSERT_TRUE(hold) << hold.error();
        hold_.emplace(std::move(*hold));
        loop_ = std::thread([this, answers] {
            run_listener(
                *hold_,
                [answers](const ReceivedMessage& message) {
                    std::string upper = message.body;
                    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                    if (answers) (void)send_result(message.from, "reviewer", upper);
                    return true;
                },
                [this] { return stop_.load(); });
        });
    }
    void TearDown() override {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (hold_) hold_->release();
    }
    std::optional<PerchHold> hold_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
};

TEST_F(Ring, LiveAgentAnswersAndTheAnswerPerchIsGoneAfterwards) {
    start_reviewer();
    const auto before = testing::perches_and_rows(owlery());
    const auto result = ring_result("reviewer", "boss", "  are you there?\n");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->target, "reviewer");
    EXPECT_EQ(result->status, RingStatus::SentAndReplied);
    EXPECT_EQ(result->reply, "ARE YOU THERE?");
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"reviewer"});
}

TEST_F(Ring, NoAnswerInTimeIsAnErrorThatLeavesNothing) {
    start_reviewer(false);
    const auto before = testing::perches_and_rows(owlery());
    const auto result = ring_result("reviewer", "boss", "hello?", 500ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "message delivered to reviewer, but no reply came within 0.5 seconds");
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"reviewer"});
}

// The target's agent ends while the caller waits: the wait ends then, the question stays queued and
// names the caller, so that an answer given at the agent's next start reaches the caller.
TEST_F(Ring, TargetThatStopsBeingLiveEndsTheWaitWithTheQuestionQueued) {
    auto hold = PerchHold::hold({.id = "reviewer"});
    ASSERT_TRUE(hold) << hold.error();
    std::optional<std::expected<RingOutcome, std::string>> result;
    std::atomic<bool> give_up{false};
    std::atomic<bool> ended{false};
    std::thread caller([&] {
        result = ring_result("reviewer", "boss", "still there?", 600s, [&] { return give_up.load(); });
        ended = true;
    });
    // The question is read (acknowledged, as a listener does) and its agent then goes away unanswering.
    auto connection = hold->listener()->accept(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(connection && *connection);
    const auto frame = read_frame(**connection, DEFAULT_MAX_FRAME, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(frame) << frame.error();
    const FrameText question = parse_frame_text(*frame);
    ASSERT_TRUE(question.from.starts_with("boss-ring-")) << question.from;
    ASSERT_TRUE(store_received(hold->perch(), question.from, question.text, false));  // as a busy listener does
    (void)(*connection)->write_all(std::string_view(&FRAME_ACK, 1), std::chrono::steady_clock::now() + 1s);
    hold->release();
    // Its process ends (this test's process stands for it: the file now names one that has ended).
    testing::write_file(owlery() / "reviewer" / "info.json", testing::info_text(testing::ended_pid()));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    give_up = true;  // a wait that did not end would end here, and fail below
    caller.join();
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    EXPECT_EQ((*result)->status, RingStatus::Queued);
    EXPECT_EQ(spooled(owlery() / "reviewer"), std::vector<std::string>{"boss|still there?"});
}

// Its agent took the question and ended without answering: nothing is left to wait for, and nothing
// is queued either.
TEST_F(Ring, TargetThatEndsAfterTakingTheQuestionEndsTheWaitWithAnError) {
    auto hold = PerchHold::hold({.id = "reviewer"});
    ASSERT_TRUE(hold) << hold.error();
    std::optional<std::expected<RingOutcome, std::string>> result;
    std::atomic<bool> give_up{false};
    std::atomic<bool> ended{false};
    std::thread caller([&] {
        result = ring_result("reviewer", "boss", "still there?", 600s, [&] { return give_up.load(); });
        ended = true;
    });
    auto connection = hold->listener()->accept(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(connection && *connection);
    ASSERT_TRUE(read_frame(**connection, DEFAULT_MAX_FRAME, std::chrono::steady_clock::now() + 60s));
    (void)(*connection)->write_all(std::string_view(&FRAME_ACK, 1), std::chrono::steady_clock::now() + 1s);
    hold->release();
    testing::write_file(owlery() / "reviewer" / "info.json", testing::info_text(testing::ended_pid()));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    give_up = true;  // a wait that did not end would end here, and fail below
    caller.join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "message delivered to reviewer, but it ended before it answered");
}

TEST_F(Ring, LongSenderIdStillRings) {
    start_reviewer();
    const std::string from(200, 'a');
    const auto result = ring_result("reviewer", from, "hi");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reply, "HI");
}

TEST_F(Ring, StoppedWaitLeavesNothing) {
    start_reviewer(false);
    const auto before = testing::perches_and_rows(owlery());
    const auto asked = std::chrono::steady_clock::now();
    const auto result = ring_result("reviewer", "boss", "hello?", 60s,
                                    [&] { return std::chrono::steady_clock::now() - asked > 300ms; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stopped while waiting for reviewer to answer");
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
}

TEST_F(Ring, AgentNotRunningGetsTheQuestionQueued) {
    testing::make_perch(owlery() / "reviewer", "");
    const auto result = ring_result("reviewer", "boss", "later then");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, RingStatus::Queued);
    EXPECT_FALSE(result->reply);
    EXPECT_EQ(spooled(owlery() / "reviewer"), std::vector<std::string>{"boss|later then"});
}

TEST_F(Ring, SendsRulesComeFirstAndCreateNothing) {
    testing::make_perch(owlery() / "reviewer", "");
    const auto before = testing::perches_and_rows(owlery());
    EXPECT_EQ(ring_result("nobody", "boss", "hi")->status, RingStatus::NoPerch);
    EXPECT_EQ(ring_result("a/b", "boss", "hi")->status, RingStatus::NoPerch);
    EXPECT_EQ(ring_result("nobody", "boss", "  ")->status, RingStatus::NoPerch);
    EXPECT_EQ(ring_result("reviewer", "boss", " \n ")->status, RingStatus::EmptyMessage);
    EXPECT_EQ(ring_result("reviewer", "boss\nfake", "hi").error(), "sender id must not hold a line break");
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
}

}  // namespace
}  // namespace kiv
