#include "cases/result_variants.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "owl/outcomes.h"

namespace kiv::cases {
namespace {

// Renders the record and requires each fragment, byte for byte, in the order given; the first
// missing fragment fails the case and later ones are not looked for.
template <typename Record>
void require_fragments(const Record& record, std::initializer_list<std::string_view> fragments) {
    const JsonText text = render_json(record);
    ASSERT_TRUE(text.has_value()) << "rendering failed: " << text.error();
    for (const std::string_view fragment : fragments) {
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

constexpr std::array kCases{
    Case{"test_doctor_outcome_serializes", test_doctor_outcome_serializes},
    Case{"test_list_outcome_serializes", test_list_outcome_serializes},
    Case{"test_ring_outcome_serializes", test_ring_outcome_serializes},
    Case{"test_send_outcome_serializes", test_send_outcome_serializes},
    Case{"test_stop_outcome_serializes", test_stop_outcome_serializes},
    Case{"test_whoami_outcome_serializes", test_whoami_outcome_serializes},
};

}  // namespace

std::span<const Case> result_variants() {
    return kCases;
}

}  // namespace kiv::cases
