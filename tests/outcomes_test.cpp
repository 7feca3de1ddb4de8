/*
 * Pins the JSON text of the outcome records byte for byte: key order, null for absent values,
 * escapes and numbers. Most records go through a table whose rows pair a rendering function with
 * its expected text, all run by one parameterized test. A separate test joins the pieces
 * write_json hands to its sink and compares them with the JSON library's dump and with
 * render_json. The texts of CheckStatus are checked on their own.
 */
#include "kiv/outcomes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "support/case_name.h"

namespace kiv {
namespace {

// The rendering is held as a function so that it runs inside the test body, where its error can be
// asserted, and not while the suite is being registered.
struct RenderCase {
    const char* name;
    std::function<JsonText()> render;
    std::string expected;
};

class RenderJson : public ::testing::TestWithParam<RenderCase> {};

// Compares strings, not parsed JSON, so a reordered key or an added space fails too. The ASSERT
// comes first because an error result has no text to dereference.
TEST_P(RenderJson, WritesExactCompactText) {
    const JsonText text = GetParam().render();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, GetParam().expected);
}

// Fixes every field but id and pending; the fixed values appear literally in the expected texts of
// the list cases, so changing one here means changing those as well.
ListEntry entry(std::string id, std::uint64_t pending) {
    return ListEntry{.id = std::move(id), .pending = pending, .state = "listener", .online = true, .is_live = false};
}

// In a raw literal \n is the two characters of the JSON escape, while in the ordinary literals of
// the records it is a real newline. Rows that expect bytes beyond ASCII use ordinary literals with
// hex escapes. These are split after \x7f because a hex escape swallows every hex digit that
// follows, and the c of "caf" is one. The largest pending count is 2^64 - 1, which neither a
// signed integer nor a double could carry exactly. Each broken UTF-8 sequence, the lone FF and the
// cut-off C3, becomes the three bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Records, RenderJson,
    ::testing::Values(
        RenderCase{"SendNoPerch",
                   [] { return render_json(SendOutcome{"test", SendStatus::NoPerch, false}); },
                   R"({"target":"test","status":"no_perch","queued":false})"},
        RenderCase{"ReceivedOverTcp",
                   [] { return render_json(ReceivedMessage{std::nullopt, "boss", "two\nlines", MessageVia::Tcp, 1765851907}); },
                   R"({"id":null,"from":"boss","body":"two\nlines","via":"tcp","received":1765851907})"},
        RenderCase{"ReceivedFromTheSpool",
                   [] { return render_json(ReceivedMessage{42, "", "hi", MessageVia::Spool, 7}); },
                   R"({"id":42,"from":"","body":"hi","via":"spool","received":7})"},
        RenderCase{"SendQueued",
                   [] { return render_json(SendOutcome{"scout", SendStatus::Queued, true}); },
                   R"({"target":"scout","status":"queued","queued":true})"},
        RenderCase{"SendSentAndEmpty",
                   [] {
                       // Joins two records so that one row covers two statuses; the expected text
                       // is two adjacent literals, not a single JSON document.
                       return JsonText(*render_json(SendOutcome{"a", SendStatus::Sent, false}) +
                                       *render_json(SendOutcome{"b", SendStatus::EmptyMessage, false}));
                   },
                   R"({"target":"a","status":"sent","queued":false})"
                   R"({"target":"b","status":"empty_message","queued":false})"},
        RenderCase{"RingWithoutReply",
                   [] { return render_json(RingOutcome{"target", RingStatus::Queued, std::nullopt}); },
                   R"({"target":"target","status":"queued","reply":null})"},
        RenderCase{"RingWithReply",
                   [] { return render_json(RingOutcome{"t", RingStatus::SentAndReplied, "pong"}); },
                   R"({"target":"t","status":"sent_and_replied","reply":"pong"})"},
        RenderCase{"RingNoPerchAndEmpty",
                   [] {
                       // The two replies differ on purpose: nullopt renders as null and an empty
                       // string as "", so no reply stays distinct from an empty one.
                       return JsonText(*render_json(RingOutcome{"a", RingStatus::NoPerch, std::nullopt}) +
                                       *render_json(RingOutcome{"b", RingStatus::EmptyMessage, ""}));
                   },
                   R"({"target":"a","status":"no_perch","reply":null})"
                   R"({"target":"b","status":"empty_message","reply":""})"},
        RenderCase{"Whoami",
                   [] { return render_json(WhoamiOutcome{"test-agent", true}); },
                   R"({"owl_id":"test-agent","is_live":true})"},
        RenderCase{"ListOneOnline",
                   [] { return render_json(ListOutcome{{entry("agent1", 3)}, {}}); },
                   R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})"},
        RenderCase{"ListBothEmpty",
                   [] { return render_json(ListOutcome{{}, {}}); },
                   R"({"online":[],"offline":[]})"},
        RenderCase{"ListEntryLargestPending",
                   [] { return render_json(entry("x", std::numeric_limits<std::uint64_t>::max())); },
                   R"({"id":"x","pending":18446744073709551615,"state":"listener","online":true,"is_live":false})"},
        RenderCase{"ListEntryZeroPending",
                   [] { return render_json(entry("x", 0)); },
                   R"({"id":"x","pending":0,"state":"listener","online":true,"is_live":false})"},
        RenderCase{"StopSingle",
                   [] { return render_json(StopOutcome{{"agent1"}, StopMode::Single}); },
                   R"({"stopped":["agent1"],"mode":"single"})"},
        RenderCase{"StopAllNothing",
                   [] { return render_json(StopOutcome{{}, StopMode::All}); },
                   R"({"stopped":[],"mode":"all"})"},
        RenderCase{"DoctorOneCheck",
                   [] { return render_json(DoctorOutcome{{{"test-check", "pass", "all good"}}, 1, 0, 0}); },
                   R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})"},
        RenderCase{"DoctorCheckAlone",
                   [] { return render_json(DoctorCheck{"n", "warn", ""}); },
                   R"({"name":"n","status":"warn","detail":""})"},
        RenderCase{"TabAndVerticalTab",
                   [] { return render_json(WhoamiOutcome{"a\tb\vc", false}); },
                   R"({"owl_id":"a\tb\u000bc","is_live":false})"},
        RenderCase{"NamedControlEscapes",
                   [] { return render_json(WhoamiOutcome{"\b\f\n\r\"\\/", false}); },
                   R"({"owl_id":"\b\f\n\r\"\\/","is_live":false})"},
        RenderCase{"OtherControlsLowerCaseHex",
                   [] { return render_json(WhoamiOutcome{std::string("\x01\x1f\x1b", 3) + std::string(1, '\0'), false}); },
                   R"({"owl_id":"\u0001\u001f\u001b\u0000","is_live":false})"},
        RenderCase{"DelAndNonAsciiRaw",
                   [] { return render_json(WhoamiOutcome{"\x7f" "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\xA6\x89", false}); },
                   "{\"owl_id\":\"\x7f" "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\xA6\x89\",\"is_live\":false}"},
        RenderCase{"InvalidUtf8BecomesReplacement",
                   [] { return render_json(DoctorCheck{"bad\xFFname", "fail", "x\xC3"}); },
                   "{\"name\":\"bad\xEF\xBF\xBDname\",\"status\":\"fail\",\"detail\":\"x\xEF\xBF\xBD\"}"}),
    testing::CaseName());

// A message written in pieces is the same text as one written whole by the JSON library, also where
// a piece ends inside a character or among characters that need escaping.
TEST(WriteJson, PiecesMakeTheSameTextAsTheWholeRecord) {
    // The leads place the special characters around byte 65536 of the body. With 65535, a cut
    // there falls between the two bytes of C3 A9; with 65534, it falls just after them and before
    // the three-byte character. With 10, they all come early and a cut there lands in the plain
    // tail.
    for (const std::size_t lead : {std::size_t{65535}, std::size_t{65534}, std::size_t{10}}) {
        const std::string body = std::string(lead, 'a') + "\xC3\xA9\xE2\x82\xAC\x01\"\\\n" + std::string(70000, 'z');
        const ReceivedMessage message{7, "boss", body, MessageVia::Spool, 1797413412};
        std::string pieces;
        std::size_t largest = 0;
        // The sink copies each piece at once, so nothing depends on a view after the call that
        // delivered it.
        ASSERT_TRUE(write_json(message, [&](std::string_view piece) {
            pieces.append(piece);
            largest = std::max(largest, piece.size());
            return true;
        }));
        // ordered_json keeps the keys in the order given, where the plain json type would sort
        // them and the comparison would fail.
        nlohmann::ordered_json whole = {{"id", 7}, {"from", "boss"}, {"body", body}, {"via", "spool"},
                                        {"received", 1797413412}};
        EXPECT_EQ(pieces, whole.dump()) << lead;
        EXPECT_EQ(render_json(message).value(), pieces);
        // Even the shortest body is 10 + 9 + 70000 = 80019 bytes, so handing it over whole would
        // break this bound, as would the run of z alone.
        EXPECT_LT(largest, std::size_t{70000}) << "the body goes in pieces";
    }
}

// The DoctorCheck rows above give their status as ready-made text and would not notice a change in
// this mapping.
TEST(EnumerationTexts, CheckStatusTextsAreFourLowerCaseLetters) {
    EXPECT_EQ(status_text(CheckStatus::Pass), "pass");
    EXPECT_EQ(status_text(CheckStatus::Warn), "warn");
    EXPECT_EQ(status_text(CheckStatus::Fail), "fail");
}

}  // namespace
}  // namespace kiv
