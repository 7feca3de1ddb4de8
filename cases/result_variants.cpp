/*
 * Checks the outcomes of the commands from two sides. The serialization cases fill in an outcome
 * by hand, render it as JSON and look for expected fragments, so they need no home. The remaining
 * cases run the real operations on the home named by the environment, so what they see depends on
 * what that home holds, and their assertions are limited to what must be true of any home. The
 * cases share no variables and reach the runner through the table at the end, which is handed out
 * as a span.
 */
#include "cases/result_variants.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <filesystem>
#include <system_error>

#include "kiv/doctor.h"
#include "kiv/list.h"
#include "kiv/outcomes.h"
#include "kiv/send.h"
#include "kiv/stop.h"
#include "store/perch_path.h"

namespace kiv::cases {
namespace {

// Renders the record and requires each fragment, byte for byte, in the order given; the first
// missing fragment fails the case and later ones are not looked for.
template <typename Record>
void require_fragments(const Record& record, std::initializer_list<std::string_view> fragments) {
    const JsonText text = render_json(record);
    // A failed ASSERT returns from this helper only, not from the case that called it. The callers
    // make it their last statement, so nothing runs on after a failure.
    ASSERT_TRUE(text.has_value()) << "rendering failed: " << text.error();
    for (const std::string_view fragment : fragments) {
        // The search starts at the beginning of the text for each fragment, so where the fragments
        // stand relative to one another is not checked.
        ASSERT_NE(text->find(fragment), std::string::npos)
            << "missing fragment " << fragment << " in " << *text;
    }
}

void test_doctor_outcome_serializes() {
    const DoctorOutcome outcome{
        .checks = {DoctorCheck{.name = "test-check", .status = "pass", .detail = "all good"}},
        .pass_count = 1,
        .warn_count = 0,
        .fail_count = 0,
    };
    // Key and value form one fragment with no space after the colon, so a change to spaced-out
    // JSON would fail here.
    require_fragments(outcome, {R"("name":"test-check")", R"("pass_count":1)"});
}

void test_list_outcome_serializes() {
    const ListOutcome outcome{
        .online = {ListEntry{.id = "agent1", .pending = 3, .state = "listener", .online = true, .is_live = false}},
        .offline = {},
    };
    require_fragments(outcome, {R"("id":"agent1")", R"("pending":3)"});
}

void test_ring_outcome_serializes() {
    const RingOutcome outcome{.target = "target", .status = RingStatus::Queued, .reply = std::nullopt};
    // An absent reply must be written as an explicit null; leaving the key out would fail.
    require_fragments(outcome, {R"("status":"queued")", R"("reply":null)"});
}

void test_send_outcome_serializes() {
    const SendOutcome outcome{.target = "test", .status = SendStatus::NoPerch, .queued = false};
    require_fragments(outcome, {R"("target":"test")", R"("status":"no_perch")", R"("queued":false)"});
}

void test_stop_outcome_serializes() {
    const StopOutcome outcome{.stopped = {"agent1"}, .mode = StopMode::Single};
    require_fragments(outcome, {R"("stopped":["agent1"])", R"("mode":"single")"});
}

void test_whoami_outcome_serializes() {
    const WhoamiOutcome outcome{.owl_id = "test-agent", .is_live = true};
    require_fragments(outcome, {R"("owl_id":"test-agent")", R"("is_live":true)"});
}

// The real home of the user who runs the case, read from the environment once as the case starts: a
// case is a program's edge. Its directories are made as the directory accessors make them.
Home case_home() {
    return environment_home();
}

void test_doctor_result_has_checks() {
    const DoctorOutcome outcome = doctor_result(case_home(), false);
    // Without this check an empty outcome would pass the comparison below as 0 == 0.
    ASSERT_FALSE(outcome.checks.empty()) << "doctor should have at least 1 check";
    const std::uint32_t counted = outcome.pass_count + outcome.warn_count + outcome.fail_count;
    // One check missing from the tallies, or counted twice, makes the sum differ from the number
    // of checks.
    EXPECT_EQ(counted, outcome.checks.size());
}

void test_doctor_result_valid_statuses() {
    const DoctorOutcome outcome = doctor_result(case_home(), false);
    for (const DoctorCheck& check : outcome.checks) {
        ASSERT_TRUE(check.status == "pass" || check.status == "warn" || check.status == "fail")
            << "unexpected status: " << check.status;
    }
}

void test_send_result_no_perch() {
    const auto result = send_result(case_home(), "nonexistent-test-perch-xyz", "test-from", "hello");
    // A missing perch is an ordinary outcome with a status, not an error. The assertion must come
    // first, because result-> may be used only when a value is present.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, SendStatus::NoPerch);
    EXPECT_FALSE(result->queued);
}

void test_send_result_empty_body() {
    const Home home = case_home();
    // The name must belong to this case alone, since the cleanup deletes the directory with
    // everything in it.
    const std::filesystem::path perch = home.flat_perch("test-empty-body-perch");
    std::error_code ignored;  // a perch that cannot be made shows as NoPerch below
    std::filesystem::create_directories(perch, ignored);
    // Declared outside the try block so that it can be examined after the cleanup. The placeholder
    // error never reaches the assertions: the call either replaces it or throws.
    Result<SendOutcome> result = std::unexpected(Error{});
    try {
        result = send_result(home, "test-empty-body-perch", "test-from", "   ");
    } catch (...) {
        std::filesystem::remove_all(perch, ignored);  // a fatal error must not leave the perch behind either
        throw;
    }
    // Removed before the result is looked at, so no perch is left behind whatever the outcome.
    std::filesystem::remove_all(perch, ignored);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, SendStatus::EmptyMessage);
}

// Asserts nothing about the content; the case passes if the call returns without throwing.
void test_list_result_returns_outcome() {
    (void)list_result(case_home(), false, false, false);
}

void test_list_result_online_only() {
    const ListOutcome outcome = list_result(case_home(), true, false, false);
    for (const ListEntry& entry : outcome.online) {
        ASSERT_TRUE(entry.online) << entry.id;
    }
    // The online list may be empty, but with the first flag set nothing may appear as offline.
    EXPECT_TRUE(outcome.offline.empty());
}

void test_stop_result_no_args() {
    const auto result = stop_result(case_home(), std::nullopt, false);
    // With no target and a false flag, the call must give an error, not an outcome that stopped
    // nobody.
    EXPECT_FALSE(result.has_value());
}

// A case runs only if it is listed here; defining the function is not enough. The array takes its
// size from the entries.
constexpr std::array kCases{
    Case{"test_doctor_outcome_serializes", test_doctor_outcome_serializes},
    Case{"test_doctor_result_has_checks", test_doctor_result_has_checks},
    Case{"test_doctor_result_valid_statuses", test_doctor_result_valid_statuses},
    Case{"test_list_outcome_serializes", test_list_outcome_serializes},
    Case{"test_list_result_online_only", test_list_result_online_only},
    Case{"test_list_result_returns_outcome", test_list_result_returns_outcome},
    Case{"test_ring_outcome_serializes", test_ring_outcome_serializes},
    Case{"test_send_outcome_serializes", test_send_outcome_serializes},
    Case{"test_send_result_empty_body", test_send_result_empty_body},
    Case{"test_send_result_no_perch", test_send_result_no_perch},
    Case{"test_stop_outcome_serializes", test_stop_outcome_serializes},
    Case{"test_stop_result_no_args", test_stop_result_no_args},
    Case{"test_whoami_outcome_serializes", test_whoami_outcome_serializes},
};

}  // namespace

std::span<const Case> result_variants() {
    // The span owns nothing, but it stays valid because the table lives for the whole program.
    return kCases;
}

}  // namespace kiv::cases
