/*
 * Pins down which info.json texts are accepted and what comes out of them, at two levels. The
 * parser tests hand a text straight to parse_info_json and check its fields, its error or just
 * whether it succeeded, while the reader tests store the text in a temporary perch directory and
 * go through the functions that take a perch path, where a failure shows only as an absent value.
 * Most inputs grow from info_text, a small valid file whose pid, state and parent pid can be
 * replaced, and with_key adds further keys to it. A change to what info_text produces therefore
 * reaches nearly every case here.
 */
#include "store/info_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/files.h"
#include "support/perch_fixture.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;

TEST(ParseInfoJson, ReadsEveryKeyOfAFullFile) {
    // Whitespace stands before the object and a line break after it, and both must be tolerated.
    // In the raw string the two backslashes of the cwd are JSON's escape for one, which is what
    // the ordinary C++ literal compared below also holds. The history entry carries an unknown key
    // "x", which must be ignored there as well.
    const auto info = parse_info_json(R"( {
        "owl_id": "scout", "started": "2026-12-01T10:00:00Z", "mode": "interactive", "pid": 4242,
        "session_id": "sess-1", "state": "live", "parent_pid": 17, "parent_id": "boss",
        "agent_id": "agent-9", "cwd": "C:\\work",
        "project_history": [{"name": "kiv", "branch": "main", "first_seen": "a", "last_seen": "b", "x": [1]}]
    } )" "\r\n");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->owl_id, "scout");
    EXPECT_EQ(info->started, "2026-12-01T10:00:00Z");
    EXPECT_EQ(info->mode, "interactive");
    // The pid is a variant, and std::get throws if another alternative is held, so this also
    // checks that an unquoted number is kept as a number and not as text.
    EXPECT_EQ(std::get<std::uint32_t>(info->pid), 4242u);
    EXPECT_EQ(info->session_id, "sess-1");
    EXPECT_EQ(info->state, AgentState::Live);
    EXPECT_EQ(info->parent_pid, 17u);
    EXPECT_EQ(info->parent_id, "boss");
    EXPECT_EQ(info->agent_id, "agent-9");
    EXPECT_EQ(info->cwd, "C:\\work");
    // Stops the test on a wrong size, because the lines below index the first element.
    ASSERT_EQ(info->project_history.size(), 1u);
    EXPECT_EQ(info->project_history[0].name, "kiv");
    EXPECT_EQ(info->project_history[0].branch, "main");
    EXPECT_EQ(info->project_history[0].first_seen, "a");
    EXPECT_EQ(info->project_history[0].last_seen, "b");
}

TEST(ParseInfoJson, OptionalKeysDefaultToAbsentAndEmpty) {
    // With one argument info_text leaves out the parent pid, so this is a valid file in which none
    // of the optional keys occurs.
    const auto info = parse_info_json(info_text("1"));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_FALSE(info->parent_pid);
    EXPECT_FALSE(info->parent_id);
    EXPECT_FALSE(info->agent_id);
    EXPECT_FALSE(info->cwd);
    EXPECT_TRUE(info->project_history.empty());
}

// Checks the mapping both ways: the name is parsed to the enumerator, and state_name must give the
// same name back. A new state needs a row here, since nothing makes the table complete by itself.
TEST(ParseInfoJson, EveryStateNameExactly) {
    const std::pair<const char*, AgentState> states[] = {
        {"listener", AgentState::Listener}, {"capsule", AgentState::Capsule}, {"live", AgentState::Live},
        {"psyche", AgentState::Psyche},     {"spine", AgentState::Spine},     {"touch", AgentState::Touch},
        {"working", AgentState::Working}};
    for (const auto& [name, state] : states) {
        const auto info = parse_info_json(info_text("1", name));
        ASSERT_TRUE(info.has_value()) << name;
        EXPECT_EQ(info->state, state);
        EXPECT_EQ(state_name(state), name);
    }
}

TEST(ParseInfoJson, PidErrorsCarryTheFixedMessage) {
    // Each text is pasted unquoted into the file as the pid. 4294967296 is 2^32, one more than a
    // 32-bit unsigned number can hold. "-0", "1.0" and "1e3" equal whole numbers in range but are
    // still refused, so the way the number is written counts and not just its value.
    for (const char* pid : {"4294967296", "-1", "12.5", "1e3", "true", "null", "[1]", "{}", "-0", "1.0"}) {
        const auto info = parse_info_json(info_text(pid));
        // Has to stop the test on success, because error() may only be called on a result that
        // holds no value.
        ASSERT_FALSE(info.has_value()) << pid;
        EXPECT_EQ(info.error(), "data did not match any variant of untagged enum PidValue") << pid;
    }
}

// One row of the table below. The text is the complete input and not a fragment, and it is a
// std::string because some rows contain NUL bytes, which a plain C string would end at.
struct ValidityCase {
    const char* name;
    std::string text;
    bool valid;
};

class InfoValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(InfoValidity, AcceptsOrRejects) {
    const auto info = parse_info_json(GetParam().text);
    // The message is chosen by the outcome, since error() exists only for a rejected text: a
    // wrongly rejected row prints the parser's reason, a wrongly accepted one prints "parsed".
    EXPECT_EQ(info.has_value(), GetParam().valid) << (info ? std::string("parsed") : info.error());
}

// Gives the minimal valid file with one more fragment as its last member. The fragment goes in
// front of the final character, so info_text must end exactly with the closing brace: "cwd":5
// turns ...} into ...,"cwd":5}. The fragment is not checked, which lets rows repeat a key or leave
// the JSON broken.
std::string with_key(const std::string& key_and_value) {
    std::string text = info_text("1");
    text.insert(text.size() - 1, "," + key_and_value);
    return text;
}

// Depth 2 gives "[[]]": as many closing brackets as opening ones, so the result is well-formed at
// any depth.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Several rows mark differences that are easy to lose. A pid may be digits in quotes, a parent pid
// may not; null is fine for a parent pid or an optional text, but not for the history. A known key
// given twice is an error, an unknown one is not: StateTwice and PidTwice add a second copy to the
// one info_text already wrote. The rows with a million brackets need values to be handled without
// one level of call stack per bracket, or the test program would crash rather than report a
// failure.
INSTANTIATE_TEST_SUITE_P(
    Files, InfoValidity,
    ::testing::Values(
        ValidityCase{"PidMaximum", info_text("4294967295"), true},
        ValidityCase{"PidTextOfDigits", info_text("\"4242\""), true},
        ValidityCase{"PidZero", info_text("0"), true},
        ValidityCase{"ParentPidNull", info_text("1", "listener", "null"), true},
        ValidityCase{"ParentPidAsString", info_text("1", "listener", "\"17\""), false},
        ValidityCase{"ParentPidTooLarge", info_text("1", "listener", "4294967296"), false},
        ValidityCase{"ParentPidNegative", info_text("1", "listener", "-3"), false},
        ValidityCase{"ParentPidFraction", info_text("1", "listener", "3.0"), false},
        ValidityCase{"OptionalTextsNull", with_key(R"("parent_id":null,"agent_id":null,"cwd":null)"), true},
        ValidityCase{"OptionalTextAsNumber", with_key(R"("cwd":5)"), false},
        ValidityCase{"HistoryNull", with_key(R"("project_history":null)"), false},
        ValidityCase{"HistoryEmpty", with_key(R"("project_history":[])"), true},
        ValidityCase{"HistoryNotArray", with_key(R"("project_history":{})"), false},
        ValidityCase{"HistoryElementNotObject", with_key(R"("project_history":["kiv"])"), false},
        ValidityCase{"HistoryEntryMissingKey",
                     with_key(R"("project_history":[{"name":"a","branch":"b","first_seen":"c"}])"), false},
        ValidityCase{"HistoryEntryNullKey",
                     with_key(R"("project_history":[{"name":"a","branch":null,"first_seen":"c","last_seen":"d"}])"),
                     false},
        ValidityCase{"HistoryEntryDuplicateKey",
                     with_key(R"("project_history":[{"name":"a","name":"a","branch":"b","first_seen":"c","last_seen":"d"}])"),
                     false},
        ValidityCase{"UnknownKeyAnyValue", with_key(R"("extra":{"a":[1,{"b":null}],"a":2})"), true},
        ValidityCase{"UnknownKeyTwice", with_key(R"("extra":1,"extra":2)"), true},
        ValidityCase{"StateTwice", with_key(R"("state":"live")"), false},
        ValidityCase{"PidTwice", with_key(R"("pid":1)"), false},
        ValidityCase{"StateCapitalised", info_text("1", "Live"), false},
        ValidityCase{"StateUnknown", info_text("1", "sleeping"), false},
        ValidityCase{"KeysAreCaseSensitive", R"({"OWL_ID":"o","started":"s","mode":"m","pid":1,"session_id":"s","state":"live"})", false},
        ValidityCase{"MissingOwlId", R"({"started":"s","mode":"m","pid":1,"session_id":"s","state":"live"})", false},
        ValidityCase{"MissingState", R"({"owl_id":"o","started":"s","mode":"m","pid":1,"session_id":"s"})", false},
        ValidityCase{"NumberForString", R"({"owl_id":7,"started":"s","mode":"m","pid":1,"session_id":"s","state":"live"})", false},
        ValidityCase{"NullForRequiredString", R"({"owl_id":"o","started":null,"mode":"m","pid":1,"session_id":"s","state":"live"})", false},
        ValidityCase{"TrailingWhitespace", info_text("1") + " \t\r\n", true},
        ValidityCase{"TrailingText", info_text("1") + " x", false},
        ValidityCase{"SecondObject", info_text("1") + info_text("1"), false},
        ValidityCase{"ByteOrderMark", "\xEF\xBB\xBF" + info_text("1"), false},
        ValidityCase{"NotAnObject", "[1,2]", false},
        ValidityCase{"Empty", "", false},
        ValidityCase{"RawNulInString", std::string(R"({"owl_id":"a)") + std::string(1, '\0') + "b\"}", false},
        // A file cut off or padded by a crash: the reader must not stop at the NUL.
        ValidityCase{"NulAfterTheObject", info_text("1") + std::string(1, '\0') + "garbage", false},
        ValidityCase{"NulPaddingAfterTheObject", info_text("1") + std::string(4096, '\0'), false},
        ValidityCase{"EscapedNulInString", with_key(R"("cwd":"a\u0000b")"), true},
        ValidityCase{"InvalidUtf8InString", with_key("\"cwd\":\"a\xFF\""), false},
        ValidityCase{"MillionNestedArraysInUnknownKey", with_key("\"deep\":" + nested_arrays(1'000'000)), true},
        ValidityCase{"MillionOpenArraysInUnknownKey", with_key("\"deep\":" + std::string(1'000'000, '[')), false},
        ValidityCase{"MillionNestedArraysAsTheFile", nested_arrays(1'000'000), false},
        ValidityCase{"MillionNestedArraysAsPid", info_text(nested_arrays(1'000'000)), false}),
    testing::CaseName());

// The acknowledgement key is ours, not the format's: like any unknown key it never makes a file
// invalid, whatever its value, and only a plain integer counts.
TEST(ParseInfoJson, FrameAckIsReadWhenPlainAndNeverInvalidatesTheFile) {
    // Has no closing brace: the loop appends the row's keys and then the brace, so the row with an
    // empty text gives the plain file.
    const std::string base = R"({"owl_id":"o","started":"s","mode":"m","pid":1,"session_id":"x","state":"listener")";
    struct Row {
        std::string extra;
        std::optional<std::uint32_t> frame_ack;
    };
    // When the key occurs twice the first value stands, so 1 followed by 2 reads as 1, and unlike
    // a repeated pid or state this does not reject the file.
    const Row rows[] = {
        {R"(,"frame_ack":1)", 1u},
        {R"(,"frame_ack":7)", 7u},
        {R"(,"frame_ack":"1")", std::nullopt},
        {R"(,"frame_ack":-1)", std::nullopt},
        {R"(,"frame_ack":1.5)", std::nullopt},
        {R"(,"frame_ack":{"a":[1]})", std::nullopt},
        {R"(,"frame_ack":null)", std::nullopt},
        {R"(,"frame_ack":1,"frame_ack":2)", 1u},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto info = parse_info_json(base + row.extra + "}");
        ASSERT_TRUE(info) << row.extra << ": " << info.error();
        EXPECT_EQ(info->frame_ack, row.frame_ack) << row.extra;
    }
}

// The groups an agent joined: one text of names, each following the rule of ids; anything else is no
// group, and never makes the file invalid.
TEST(ParseInfoJson, GroupsAreTheValidNamesOfTheirText) {
    const std::string base = R"({"owl_id":"o","started":"s","mode":"m","pid":1,"session_id":"x","state":"listener")";
    struct Row {
        std::string extra;
        std::vector<std::string> groups;
    };
    // A name that comes again is kept once, so "a,b.c,a" gives a and b.c. In the third row only
    // "ok" survives: the others have a space, are empty, start with a hyphen, or are "nul", a
    // reserved device name on Windows. A bad name drops out alone and does not take its neighbours
    // with it. An array of names is not the expected text and gives no groups.
    const Row rows[] = {
        {R"(,"groups":"reviewers")", {"reviewers"}},
        {R"(,"groups":"a,b.c,a")", {"a", "b.c"}},
        {R"(,"groups":"ok,bad name,,-x,nul")", {"ok"}},
        {R"(,"groups":["a","b"])", {}},
        {R"(,"groups":7)", {}},
        {"", {}},
    };
    for (const Row& row : rows) {
        const auto info = parse_info_json(base + row.extra + "}");
        ASSERT_TRUE(info) << row.extra << ": " << info.error();
        EXPECT_EQ(info->groups, row.groups) << row.extra;
    }
}

TEST(ParseInfoJson, FiftyMegabyteFileIsReadWhole) {
    // 50u << 20 is 52,428,800 bytes of padding, all in one string under an unknown key.
    std::string big = with_key("\"padding\":\"" + std::string(50u << 20, 'x') + "\"");
    EXPECT_TRUE(parse_info_json(big).has_value());
    // The last byte was the closing brace, and it is the only one that changes. That the text is
    // now rejected shows that the parser really gets to the end of it.
    big.back() = ',';  // now unterminated
    EXPECT_FALSE(parse_info_json(big).has_value());
}

// The temporary directory itself serves as the perch. GoogleTest builds a new fixture object for
// each test, so no info.json is carried over from one test to the next; within a test, a second
// write_info replaces the first text.
class InfoFileReaders : public ::testing::Test {
protected:
    testing::TempDir temp_;
    fs::path perch() const { return temp_.path(); }
    void write_info(const std::string& text) { testing::write_file(perch() / "info.json", text); }
};

TEST_F(InfoFileReaders, NumericPidIsReadAndTextPidIsNot) {
    write_info(info_text("4242", "listener", "17"));
    EXPECT_EQ(read_agent_pid(perch()), 4242u);
    EXPECT_EQ(read_parent_pid(perch()), 17u);

    // A pid in quotes leaves the file valid, but read_agent_pid answers only for a numeric one and
    // does not convert the digits.
    write_info(info_text("\"4242\""));
    EXPECT_TRUE(read_info_json(perch()).has_value());
    EXPECT_FALSE(read_agent_pid(perch()).has_value());
}

TEST_F(InfoFileReaders, InvalidFileMakesEveryReaderAbsent) {
    // The parent pid 17 would be good by itself, but the bad pid rejects the whole file, so
    // nothing is salvaged from it.
    write_info(info_text("-1", "listener", "17"));
    EXPECT_FALSE(read_info_json(perch()).has_value());
    EXPECT_FALSE(read_agent_pid(perch()).has_value());
    EXPECT_FALSE(read_parent_pid(perch()).has_value());
}

TEST_F(InfoFileReaders, MissingOrNullParentPidIsAbsentOnAValidFile) {
    // An empty text makes info_text leave the key out. The agent pid 5 is read in both rounds,
    // which shows that the absent parent pid does not come from a rejected file.
    for (const char* parent : {"", "null"}) {
        write_info(info_text("5", "listener", parent));
        EXPECT_EQ(read_agent_pid(perch()), 5u);
        EXPECT_FALSE(read_parent_pid(perch()).has_value()) << parent;
    }
}

TEST_F(InfoFileReaders, MissingFileDirectoryAndNonUtf8AreAbsent) {
    EXPECT_FALSE(read_info_json(perch()).has_value());

    // A directory under the file's name exists but cannot be read as a file, and that too must
    // come back as absent. It has to be removed again before write_info can create a file of that
    // name.
    fs::create_directory(perch() / "info.json");
    EXPECT_FALSE(read_info_json(perch()).has_value());
    fs::remove(perch() / "info.json");

    // Invalid UTF-8 outside any string: the file is rejected before it is parsed.
    write_info(info_text("1") + " \xFF");
    EXPECT_FALSE(read_info_json(perch()).has_value());
}

}  // namespace
}  // namespace kiv
