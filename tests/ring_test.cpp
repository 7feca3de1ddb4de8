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
#include <vector>

#include "agent/perch_hold_access.h"
#include "delivery/delivery.h"
#include "delivery/frame.h"
#include "kiv/listen.h"
#include "kiv/log.h"
#include "kiv/send.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "store/spool_claims.h"
#include "support/agent_thread.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owlery_listing.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "reviewer" listening on a thread of its own; it answers each question in upper case unless told
// to keep quiet.
class Ring : public testing::HomeTest {
protected:
    void start_reviewer(bool answers = true) {
        reviewer_.emplace("reviewer", [answers](const ReceivedMessage& message) {
            std::string upper = message.body;
            for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            if (answers) (void)send_result(message.from, "reviewer", upper);
            return true;
        });
    }
    void TearDown() override { reviewer_.reset(); }

    // boss rings reviewer, whose agent reads the question, acknowledges it (storing it first when it
    // `keeps_question`, as a busy listener does) and ends without answering. The ring's outcome, or
    // none when the scene could not be set.
    std::optional<Result<RingOutcome>> ring_an_agent_that_ends(bool keeps_question) {
        auto hold = PerchHold::hold({.id = "reviewer"});
        if (!hold) {
            ADD_FAILURE() << hold.error();
            return std::nullopt;
        }
        std::optional<Result<RingOutcome>> result;
        std::atomic<bool> give_up{false};
        std::atomic<bool> ended{false};
        std::thread caller([&] {
            result = ring_result("reviewer", "boss", "still there?", 600s, [&] { return give_up.load(); });
            ended = true;
        });
        auto connection = PerchHoldAccess::listener(*hold)->accept(Clock::now() + 60s);
        const auto frame = connection && *connection
                               ? read_frame(**connection, DEFAULT_MAX_FRAME, Clock::now() + 60s)
                               : std::expected<std::string, std::string>(std::unexpected("no connection"));
        if (!frame) {
            ADD_FAILURE() << frame.error();
        } else {
            const FrameText question = parse_frame_text(*frame);
            EXPECT_TRUE(question.from.starts_with("boss-ring-")) << question.from;
            if (keeps_question) {
                EXPECT_TRUE(store_received(hold->perch(), question.from, question.text, false));
            }
            (void)(*connection)->write_all(std::string_view(&FRAME_ACK, 1), Clock::now() + 1s);
        }
        hold->release();
        // Its process ends (this test's process stands for it: the file now names one that has ended).
        testing::write_file(owlery() / "reviewer" / "info.json", testing::info_text(testing::ended_pid()));
        const auto deadline = Clock::now() + 60s;
        while (!ended && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        give_up = true;  // a wait that did not end would end here, and fail the caller's checks
        caller.join();
        return result;
    }

    std::optional<testing::AgentThread> reviewer_;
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

// The asked agent's history shows the exchange: the question under the asker's own id, marked as a
// ring's, and the answer right after it, from the agent to the asker.
TEST_F(Ring, TheAskedAgentsHistoryShowsTheQuestionUnderTheAskerAndTheAnswerBesideIt) {
    start_reviewer();
    ASSERT_TRUE(send_result("reviewer", "ann", "before"));
    ASSERT_TRUE(ring_result("reviewer", "boss", "are you there?"));
    ASSERT_TRUE(send_result("reviewer", "ann", "after"));
    reviewer_.reset();
    const auto logged = log_result({.id = "reviewer"});
    ASSERT_TRUE(logged) << logged.error();
    std::vector<std::string> shown;
    for (const LogEntry& entry : logged->entries) {
        shown.push_back(entry.from + ">" + entry.to + " " + entry.body + " " + std::string(ring_part_text(entry.ring)));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"ann>reviewer before ", "boss>reviewer are you there? question",
                                               "reviewer>boss ARE YOU THERE? answer", "ann>reviewer after "}));
    ASSERT_EQ(logged->entries.size(), 4u);
    EXPECT_TRUE(render_json(logged->entries[2]).value().ends_with(R"("waiting":false,"ring":"answer"})"));

    // A query picks questions; an answer comes with its question, and counts toward a limit.
    const auto from_boss = log_result({.id = "reviewer", .from = "boss"});
    ASSERT_TRUE(from_boss) << from_boss.error();
    EXPECT_EQ(from_boss->entries.size(), 2u);
    const auto newest = log_result({.id = "reviewer", .limit = 2});
    ASSERT_TRUE(newest) << newest.error();
    ASSERT_EQ(newest->entries.size(), 2u);
    EXPECT_EQ(newest->entries[0].ring, RingPart::Answer);
}

// The answer perch has no registry row (a ring writes nothing there): its info file tells our
// senders its address, and the answer goes there over TCP.
TEST_F(Ring, AnswerReachesThePerchAtTheAddressItsInfoFileGivesWithoutARegistryRow) {
    std::optional<SendStatus> answered;
    std::vector<std::string> rows_while_asked;
    std::optional<std::string> address_given;
    reviewer_.emplace("reviewer", [&](const ReceivedMessage& message) {
        rows_while_asked = registry_ids();
        const auto info = nlohmann::json::parse(testing::read_file_text(owlery() / message.from / "info.json"));
        if (info.contains("answer_address")) address_given = info["answer_address"].get<std::string>();
        const auto sent = send_result(message.from, "reviewer", "here");
        if (sent) answered = sent->status;
        return true;
    });
    const auto result = ring_result("reviewer", "boss", "are you there?");
    reviewer_.reset();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reply, "here");
    EXPECT_EQ(answered, SendStatus::Sent);
    EXPECT_EQ(rows_while_asked, std::vector<std::string>{"reviewer"});
    ASSERT_TRUE(address_given.has_value());
    EXPECT_TRUE(address_given->starts_with("127.0.0.1:")) << *address_given;
}

// An answerer of another kind looks the address up in the registry only: finding none, it stores
// the answer in the answer perch's spool, where the ring finds it.
TEST_F(Ring, AnswerStoredInTheAnswerPerchsSpoolIsTheAnswer) {
    reviewer_.emplace("reviewer", [](const ReceivedMessage& message) {
        return insert_message(flat_perch_path(message.from), "reviewer", "stored answer").has_value();
    });
    const auto before = testing::perches_and_rows(owlery());
    const auto result = ring_result("reviewer", "boss", "are you there?");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, RingStatus::SentAndReplied);
    EXPECT_EQ(result->reply, "stored answer");
    EXPECT_EQ(testing::perches_and_rows(owlery()), before) << "the answer perch and its spool are gone";
}

// The answer perch's id starts with the caller's where that makes an id kiv may create, else with
// "owl" before it.
TEST(RingIdPrefix, CallersIdOrOwlBeforeIt) {
    const std::pair<std::string, std::string> rows[] = {
        {"boss", "boss-ring-"},       {"", "owl-ring-"},           {".hidden", "owl.hidden-ring-"},
        {"-x", "owl-x-ring-"},        {"nul.bot", "owlnul.bot-ring-"}, {"b\xC3\xA9 b!", "bb-ring-"},
        {std::string(40, 'a'), std::string(32, 'a') + "-ring-"},
    };
    for (const auto& [from, prefix] : rows) {
        EXPECT_EQ(ring_id_prefix(from), prefix) << from;
        EXPECT_FALSE(new_id_problem(prefix + "4294967295-4294967295")) << from;
    }
}

TEST_F(Ring, NoAnswerInTimeIsAnErrorThatLeavesNothing) {
    start_reviewer(false);
    const auto before = testing::perches_and_rows(owlery());
    const auto result = ring_result("reviewer", "boss", "hello?", 500ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Error{ErrorCode::NoAnswer, "message delivered to reviewer, but no reply came within 0.5 seconds"}));
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"reviewer"});
}

// The target's agent ends while the caller waits: the wait ends then, the question stays queued and
// names the caller, so that an answer given at the agent's next start reaches the caller.
TEST_F(Ring, TargetThatStopsBeingLiveEndsTheWaitWithTheQuestionQueued) {
    const auto result = ring_an_agent_that_ends(true);
    ASSERT_TRUE(result && *result) << (result ? result->error().message : "no result");
    EXPECT_EQ((*result)->status, RingStatus::Queued);
    EXPECT_EQ(spooled(owlery() / "reviewer"), std::vector<std::string>{"boss|still there?"});
}

// Its agent took the question and ended without answering: nothing is left to wait for, and nothing
// is queued either.
TEST_F(Ring, TargetThatEndsAfterTakingTheQuestionEndsTheWaitWithAnError) {
    const auto result = ring_an_agent_that_ends(false);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), (Error{ErrorCode::AgentEnded, "message delivered to reviewer, but it ended before it answered"}));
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
    EXPECT_EQ(result.error(), (Error{ErrorCode::Stopped, "stopped while waiting for reviewer to answer"}));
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
    EXPECT_EQ(ring_result("reviewer", "boss\nfake", "hi").error(),
              (Error{ErrorCode::InvalidInput, "sender id must not hold a line break"}));
    EXPECT_EQ(testing::perches_and_rows(owlery()), before);
}

}  // namespace
}  // namespace kiv
