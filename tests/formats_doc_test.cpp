// docs/formats.md against the code: every example the page names (a fence whose info string holds
// "example=NAME") is checked here, SQL against the statements the store runs, files through the
// library's own readers, bytes through its own encoders and decoders, so that the page and the
// formats cannot drift apart. A new example needs a check here, and a check needs its example.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/bridge_hosts.h"
#include "bridge/bridge_message.h"
#include "delivery/bridge_link.h"
#include "delivery/bridge_wire.h"
#include "delivery/frame.h"
#include "kiv/home.h"
#include "kiv/listen.h"
#include "kiv/perch_hold.h"
#include "kiv/session.h"
#include "kiv/time_text.h"
#include "mcp/mcp_server.h"
#include "platform/net.h"
#include "platform/path_text.h"
#include "platform/socket_address.h"
#include "store/held_frames.h"
#include "store/history.h"
#include "store/info_file.h"
#include "store/parked.h"
#include "store/registry.h"
#include "store/ring_exchanges.h"
#include "store/spool.h"
#include "store/spool_claims.h"
#include "store/tracked.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every example this file checks, by the name the page gives it.
const std::set<std::string> kFormatsCheckedExamples = {
    "home-layout",       "perch-layout",       "info-file",          "info-file-other-kind",
    "spool-messages",    "spool-migrations",   "spool-waiting",      "spool-claim",
    "spool-history",     "spool-indexes",      "spool-held-frames",  "spool-ring-exchanges",
    "spool-hand-over-failures", "registry-agents", "tracked-record", "frame-hex",
    "frame-hex-no-sender", "frame-ack",        "bridge-lock",        "bridge-request",
    "bridge-request-ring", "bridge-answers",   "bridge-hosts",       "bridge-subjects",
    "bridge-message",    "bridge-presence",    "mcp-channel",        "mcp-channel-ring",
    "mcp-resource-updated",
};

// The examples of docs/formats.md by name: the lines between the fence that names one and the
// closing fence, each with its line feed. Read once; a name given twice is a failure of its own.
const std::map<std::string, std::string>& formats_examples() {
    // The lambda runs on the first call only, so a failure it reports about the page lands on
    // whichever test asks for an example first.
    static const std::map<std::string, std::string> examples = [] {
        std::map<std::string, std::string> found;
        std::ifstream file(testing::source_dir() / "docs" / "formats.md", std::ios::binary);
        EXPECT_TRUE(file) << "docs/formats.md cannot be read";
        std::string line;
        std::optional<std::string> name;
        std::string text;
        while (std::getline(file, line)) {
            // The file is read in binary mode, so a checkout with Windows line ends keeps its
            // carriage returns. Left in place, they would stop a closing fence from matching and
            // would end up in every example.
            if (line.ends_with('\r')) line.pop_back();
            if (!name) {
                // Outside an example, all lines but a naming fence are skipped. The fences of an
                // unnamed block need no tracking, since neither of them holds " example=".
                const std::size_t at = line.find(" example=");
                if (!line.starts_with("```") || at == std::string::npos) continue;
                const std::size_t start = at + std::string_view(" example=").size();
                // The name runs to the next space or the end of the line. In "```json
                // example=info-file" the mark is at 7 and start is 16; no space follows, so the
                // huge length is clipped by substr and the name is "info-file".
                name = line.substr(start, line.find(' ', start) - start);
                text.clear();
            } else if (line == "```") {
                // The duplicate is reported before the assignment below, which then replaces the
                // earlier text with the later one.
                EXPECT_FALSE(found.contains(*name)) << "docs/formats.md names the example " << *name << " twice";
                found[*name] = text;
                name.reset();
            } else {
                // getline removed the line feed; adding it back gives each line one, the last
                // included. Checks of values that end without one must take it off with
                // formats_without_last_line_feed.
                text += line + "\n";
            }
        }
        // A name still set at the end of the file means its closing fence never came. That
        // example's text is not stored, so a lookup of it fails as well.
        EXPECT_FALSE(name.has_value()) << "docs/formats.md: the example " << name.value_or("") << " is never closed";
        return found;
    }();
    return examples;
}

// One example's text; absent, with the test failed, when the page lacks it.
std::optional<std::string> formats_example(const std::string& name) {
    const auto& examples = formats_examples();
    const auto found = examples.find(name);
    if (found == examples.end()) {
        // A non-fatal failure, so that a caller looping over several examples can skip this one
        // and still check the rest.
        ADD_FAILURE() << "docs/formats.md has no example " << name;
        return std::nullopt;
    }
    return found->second;
}

std::vector<std::string> formats_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    // The line feed at the end of the text adds no empty last line: "a\nb\n" gives "a" and "b".
    // Empty lines in between are kept, and an empty text gives no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text without the line feed the fence's last line ends with.
std::string formats_without_last_line_feed(std::string text) {
    // Takes off one line feed at most, so an empty last line inside the example is still seen:
    // "a\n\n" becomes "a\n".
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// The statements of a SQL example: separated by an empty line, each as the code runs it.
std::vector<std::string> formats_statements(const std::string& text) {
    std::vector<std::string> statements;
    const std::string body = formats_without_last_line_feed(text);
    // For "A\n\nB" the first gap is at 1, which stores "A" and moves start to 3; no further gap is
    // found, so min gives the size 4, "B" is stored and start becomes 6, past the end. An empty
    // body gives one empty statement, which cannot equal a real one. A statement with an empty
    // line inside it would be split in two.
    for (std::size_t start = 0; start <= body.size();) {
        const std::size_t gap = std::min(body.find("\n\n", start), body.size());
        statements.push_back(body.substr(start, gap - start));
        start = gap + 2;
    }
    return statements;
}

// The bytes of a hex dump: on each line, the pairs of hex digits before the two spaces that start
// its text column.
std::string formats_hex_bytes(const std::string& dump) {
    std::string bytes;
    for (const std::string& line : formats_lines(dump)) {
        // In "68 65  he" the cut falls at 5, so the text column is never read as hex. A line
        // without two spaces in a row is taken whole.
        std::istringstream pairs(line.substr(0, line.find("  ")));
        for (std::string pair; pairs >> pair;) {
            EXPECT_EQ(pair.size(), 2u) << "not a byte in hex: " << pair;
            // The value is read in base 16, so "68" is 104, the letter h. stoi throws on a pair
            // that does not start with a hex digit, which fails the test that reads the dump.
            bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
        }
    }
    return bytes;
}

// The first word of each line: the names a layout example lists.
std::set<std::string> formats_listed_names(const std::string& text) {
    std::set<std::string> names;
    for (const std::string& line : formats_lines(text)) {
        std::istringstream words(line);
        // An empty line has no first word and adds nothing. The rest of a line is free text for
        // the reader of the page.
        if (std::string first; words >> first) names.insert(first);
    }
    return names;
}

// Seconds since 1970 of an RFC 3339 time in UTC ("2026-12-16T09:30:12Z"), by the civil calendar.
std::int64_t formats_unix_seconds(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // sscanf returns how many fields it filled, so anything but six numbers in this shape fails
    // the test.
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &year, &month, &day, &hour, &minute, &second), 6) << text;
    // Years are counted from March here, which puts the leap day at the end of a year. January and
    // February therefore belong to the year before.
    const int y = year - (month <= 2 ? 1 : 0);
    // An era is 400 years, after which the Gregorian calendar repeats. Division truncates toward
    // zero, so negative years are shifted by 399 first to round down: year -1 falls in era -1, not
    // 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int of_era = y - era * 400;
    // The days before a month, counted from March, plus the day of the month. December is month 9,
    // so the 16th gives (153 * 9 + 2) / 5 + 15 = 275 + 15 = 290.
    const int of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    // An era has 146097 days, and 719468 days lie between 1 March of year 0 and 1 January 1970.
    // For 2026-12-16, era 5 and year 26 of it give of_cycle 9490 + 6 - 0 + 290 = 9786, and days
    // 730485 + 9786 - 719468 = 20803.
    const std::int64_t days = std::int64_t{era} * 146097 + of_cycle - 719468;
    // days is 64 bits wide, so the product cannot overflow an int for later years. With 09:30:12
    // the example comes to 20803 * 86400 + 34212 = 1797413412.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Compares the two sets of names in both directions, so an example added to or dropped from only
// one side fails with its name. It cannot tell whether a name in the set really has a check; that
// stays with whoever adds one.
TEST(FormatsDoc, NamesExactlyTheExamplesThisTestChecks) {
    std::set<std::string> documented;
    for (const auto& [name, text] : formats_examples()) documented.insert(name);
    for (const std::string& name : kFormatsCheckedExamples) {
        EXPECT_TRUE(documented.contains(name)) << "docs/formats.md has no example " << name;
    }
    for (const std::string& name : documented) {
        EXPECT_TRUE(kFormatsCheckedExamples.contains(name)) << "the example " << name << " of docs/formats.md is checked nowhere";
    }
}

TEST(FormatsDoc, SqlExamplesAreTheStatementsTheStoreRuns) {
    struct Case {
        std::string name;
        std::vector<std::string_view> statements;
    };
    // The order within a case matters: the page must show the statements in the order listed here,
    // with one empty line between them.
    const Case cases[] = {
        {"spool-messages", {SPOOL_SCHEMA}},
        {"spool-migrations", {SPOOL_MIGRATIONS[0], SPOOL_MIGRATIONS[1]}},
        {"spool-waiting", {PENDING_CONDITION}},
        {"spool-history", {HISTORY_SCHEMA, HISTORY_ARRIVAL_COLUMN}},
        {"spool-indexes", {SPOOL_INDEXES[0], SPOOL_INDEXES[1], HISTORY_INDEXES[0], HISTORY_INDEXES[1]}},
        {"spool-held-frames", {HELD_FRAMES_SCHEMA}},
        {"spool-ring-exchanges", {RING_EXCHANGES_SCHEMA}},
        {"spool-hand-over-failures", {HAND_OVER_FAILURES_SCHEMA}},
        {"registry-agents", {REGISTRY_SCHEMA}},
    };
    for (const Case& c : cases) {
        const auto text = formats_example(c.name);
        if (!text) continue;
        // Copied to strings so that the vectors can be compared. The match is exact, so a
        // difference in spacing or line breaks alone is a failure too.
        const std::vector<std::string> expected(c.statements.begin(), c.statements.end());
        EXPECT_EQ(formats_statements(*text), expected) << "the example " << c.name << " is not what the store runs";
    }
}

TEST(FormatsDoc, ClaimExampleIsTheValueATakerWrites) {
    const auto text = formats_example("spool-claim");
    if (!text) return;
    // "pid P, start mark M: delivered = C"
    const auto number_after = [&](std::string_view words) -> std::string {
        // Takes what stands between the given words and the next comma, colon or line feed: in
        // "pid 42, start mark 7: delivered = 9", "pid " gives "42" and "start mark " gives "7".
        const std::size_t at = text->find(words);
        if (at == std::string::npos) {
            ADD_FAILURE() << "the example spool-claim lacks \"" << words << "\": " << *text;
            // The failure is already recorded; a number is returned because the conversions below
            // throw on text without one.
            return "0";
        }
        const std::size_t start = at + words.size();
        return text->substr(start, text->find_first_of(",:\n", start) - start);
    };
    const auto pid = static_cast<std::uint32_t>(std::stoul(number_after("pid ")));
    const auto mark = static_cast<std::uint64_t>(std::stoull(number_after("start mark ")));
    const auto claim = static_cast<std::int64_t>(std::stoll(number_after("delivered = ")));
    // Recomputes the claim from the page's own pid and start mark, so the three numbers of the
    // example must belong together.
    EXPECT_EQ(claim_of_process(pid, mark), claim) << "the example spool-claim";
}

TEST(FormatsDoc, FileExamplesReadAsDocumented) {
    // Through the reader of the file itself, from a perch on disk.
    struct InfoCase {
        std::string name;
        // Runs in a lambda, so an ASSERT that fails in it leaves only the lambda, and the loop
        // goes on to the next example.
        std::function<void(const InfoJson&)> expect;
    };
    const InfoCase cases[] = {
        {"info-file",
         [](const InfoJson& info) {
             EXPECT_EQ(info.owl_id, "scout");
             EXPECT_EQ(info.mode, "listen");
             // std::get throws when the variant holds the other type, so the type is asserted
             // before the value is read.
             ASSERT_TRUE(std::holds_alternative<std::uint32_t>(info.pid));
             EXPECT_EQ(std::get<std::uint32_t>(info.pid), 4242u);
             EXPECT_EQ(info.state, AgentState::Listener);
             EXPECT_EQ(info.cwd, "/srv/shop");
             EXPECT_EQ(info.parent_pid, std::nullopt);
             EXPECT_EQ(info.frame_ack, FRAME_ACK_VERSION) << "senders wait for the acknowledgement of this agent";
             EXPECT_EQ(info.start_mark, 1234567890u);
             EXPECT_EQ(info.groups, (std::vector<std::string>{"reviewers", "builders"}));
         }},
        {"info-file-other-kind",
         [](const InfoJson& info) {
             EXPECT_EQ(info.owl_id, "scout-w3");
             ASSERT_TRUE(std::holds_alternative<std::string>(info.pid)) << "a pid in text form stays text";
             EXPECT_EQ(std::get<std::string>(info.pid), "w-4242");
             EXPECT_EQ(info.state, AgentState::Working);
             EXPECT_EQ(info.parent_pid, 4200u);
             EXPECT_EQ(info.parent_id, "scout");
             EXPECT_EQ(info.agent_id, std::nullopt);
             EXPECT_EQ(info.cwd, std::nullopt);
             // The size is asserted first, because indexing an empty vector is undefined.
             ASSERT_EQ(info.project_history.size(), 1u);
             EXPECT_EQ(info.project_history[0].name, "shop");
             EXPECT_EQ(info.project_history[0].branch, "main");
             EXPECT_EQ(info.project_history[0].last_seen, "2026-12-16");
             EXPECT_EQ(info.frame_ack, std::nullopt) << "senders wait for no acknowledgement";
             EXPECT_TRUE(info.groups.empty());
         }},
    };
    // Both cases share this folder, and each one writes its text over the info.json of the case
    // before.
    const testing::TempDir perch;
    for (const InfoCase& c : cases) {
        SCOPED_TRACE("the example " + c.name);
        const auto text = formats_example(c.name);
        if (!text) continue;
        testing::write_file(perch.path() / "info.json", *text);
        // The text is parsed directly as well, because this result carries an error that can be
        // printed, while read_info_json only tells that there is no record.
        const auto parsed = parse_info_json(*text);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto info = read_info_json(perch.path());
        ASSERT_TRUE(info.has_value());
        c.expect(*info);
    }
    // The key that announces the acknowledgement, as the page writes it.
    if (const auto text = formats_example("info-file")) {
        // Built without a space after the colon, so this checks the page's spelling of the key.
        // The readers above check just the value, and JSON would allow a space there.
        const std::string announced = "\"" + std::string(FRAME_ACK_KEY) + "\":" + std::to_string(FRAME_ACK_VERSION);
        EXPECT_NE(text->find(announced), std::string::npos) << "the example info-file lacks " << announced;
    }

    if (const auto text = formats_example("tracked-record")) {
        // This record is parsed from its text alone; unlike the info files it does not pass
        // through a file on disk.
        const auto record = parse_tracked_agent_info(*text);
        ASSERT_TRUE(record) << "the example tracked-record: " << record.error();
        EXPECT_EQ(record->agent_id, "scout");
        EXPECT_EQ(record->last_machine_name, "laptop");
        EXPECT_EQ(record->last_project_name, std::nullopt);
        ASSERT_EQ(record->machine_history.size(), 1u);
        EXPECT_EQ(record->machine_history[0].first_seen, "2026-11-02T08:00:00Z");
        EXPECT_TRUE(record->project_history.empty());
    }
}

TEST(FormatsDoc, FrameExamplesDecodeOverLoopbackAndEncodeTheSame) {
    struct Case {
        std::string name;
        std::string from;
        std::string text;
    };
    const Case cases[] = {{"frame-hex", "boss", "hello"}, {"frame-hex-no-sender", "", "hello"}};
    using Clock = std::chrono::steady_clock;
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The senders
    // below ask the listener for the address it really got.
    auto listener = TcpListener::open(*parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(listener) << listener.error();
    for (const Case& c : cases) {
        SCOPED_TRACE("the example " + c.name);
        const auto dump = formats_example(c.name);
        if (!dump) continue;
        const std::string bytes = formats_hex_bytes(*dump);
        // The sender's side is compared with the page first; the same bytes then go to the reader,
        // so one dump is checked against both.
        EXPECT_EQ(message_frame(c.from, c.text), bytes) << "not what a sender writes";

        // The listener's reader takes a connection: the bytes go over loopback.
        auto sender = connect_tcp(listener->address(), std::chrono::seconds(2));
        // One thread can play both ends: the system completes the connection while it waits in the
        // listener's queue, and a frame this short fits the socket's buffers before anyone reads.
        ASSERT_TRUE(sender) << sender.error();
        ASSERT_TRUE(sender->write_all(bytes, Clock::now() + std::chrono::seconds(2)));
        auto accepted = listener->accept(Clock::now() + std::chrono::seconds(5));
        // Both layers must hold a value before **accepted opens them below. The deadline keeps a
        // lost connection from hanging the test.
        ASSERT_TRUE(accepted && *accepted);
        const auto frame = read_frame(**accepted, DEFAULT_MAX_FRAME, Clock::now() + std::chrono::seconds(5));
        ASSERT_TRUE(frame) << frame.error();
        const FrameText parsed = parse_frame_text(*frame);
        // For frame-hex-no-sender this is the empty string: a frame without a sender must read
        // back as one, not as part of the text.
        EXPECT_EQ(parsed.from, c.from);
        EXPECT_EQ(parsed.text, c.text);
    }
    if (const auto dump = formats_example("frame-ack")) {
        // The acknowledgement is a single byte, so a dump with anything more than that byte fails.
        EXPECT_EQ(formats_hex_bytes(*dump), std::string(1, FRAME_ACK)) << "the example frame-ack";
    }
}

TEST(FormatsDoc, BridgeExamplesAreWhatTheBridgeWritesAndReads) {
    if (const auto text = formats_example("bridge-lock")) {
        // With false as the last argument a syntax error throws nothing but gives a discarded
        // value, which is not an object, so the next line catches it.
        const Json lock = Json::parse(*text, nullptr, false);
        ASSERT_TRUE(lock.is_object()) << "the example bridge-lock";
        // A missing key falls back to 0 or an empty string. The text written from it below then
        // differs from the page, so the comparison reports it.
        const BridgeEndpoint endpoint{lock.value("pid", 0u), lock.value("host", ""), lock.value("address", "")};
        // Compared with the example's line feed still on it, so the lock text must end with one
        // too.
        EXPECT_EQ(bridge_endpoint_text(endpoint), *text) << "the example bridge-lock";
    }

    struct RequestCase {
        std::string name;
        // The length in this value is left at 0 and is not compared; the loop checks the parsed
        // length against the message on the page instead.
        BridgeSendRequest expected;
    };
    const RequestCase requests[] = {
        {"bridge-request", {"scout", "gpu-box", "alice", std::nullopt, 0, "9f2c41d07be35a86c0d1e4f7a2b95c38"}},
        {"bridge-request-ring", {"reviewer", "build-box", "alice-ring-4242-0", "alice", 0, std::nullopt}},
    };
    for (const RequestCase& c : requests) {
        SCOPED_TRACE("the example " + c.name);
        const auto text = formats_example(c.name);
        if (!text) continue;
        const std::string line = text->substr(0, text->find('\n'));
        // Everything after the first line is the message, less the line feed that belongs to the
        // closing fence and would make the length one too many.
        const std::string message = formats_without_last_line_feed(text->substr(text->find('\n') + 1));
        const auto head = parse_bridge_request(line);
        ASSERT_TRUE(head && head->send) << (head ? std::string("no message") : head.error());
        const BridgeSendRequest& request = *head->send;
        EXPECT_EQ(request.to, c.expected.to);
        EXPECT_EQ(request.host, c.expected.host);
        EXPECT_EQ(request.from, c.expected.from);
        EXPECT_EQ(request.caller, c.expected.caller);
        EXPECT_EQ(request.id, c.expected.id);
        // size() counts bytes, so a letter that takes two bytes in UTF-8 adds 2 to the length.
        EXPECT_EQ(request.length, message.size()) << "the length is not that of the text after the line";
        // Written back from what was parsed, the request must give the same line, so the spelling
        // and order of its fields are checked as well as their values.
        EXPECT_EQ(bridge_send_line(request), line + "\n");
    }

    if (const auto text = formats_example("bridge-answers")) {
        for (const std::string& line : formats_lines(*text)) {
            const auto answer = parse_bridge_answer(line);
            // A line that reads as an error is written back through the error writer, so the
            // refusals on the page are checked as closely as the answers.
            const std::string written = answer ? bridge_answer(*answer) : bridge_error_answer(answer.error());
            EXPECT_EQ(written, line + "\n") << "the example bridge-answers";
        }
    }

    if (const auto text = formats_example("bridge-hosts")) {
        const auto lines = formats_lines(*text);
        ASSERT_EQ(lines.size(), 2u) << "the example bridge-hosts: a request and its answer";
        EXPECT_EQ(bridge_hosts_line(), lines[0] + "\n") << "the example bridge-hosts";
        const auto hosts = parse_hosts_answer(lines[1]);
        ASSERT_TRUE(hosts) << "the example bridge-hosts: " << hosts.error();
        // Reading and writing again must give the line on the page, which shows that the reader
        // loses nothing the writer puts there.
        EXPECT_EQ(bridge_hosts_answer(*hosts), lines[1] + "\n") << "the example bridge-hosts";
    }

    // The page has to show this same token in its receipt subject, since the subject built from it
    // is compared whole.
    const std::string token = "9f86d081884c7d659a2feaa0c55ad015";
    if (const auto text = formats_example("bridge-subjects")) {
        // The order here is the order of the lines on the page, and the two checks below pick
        // subjects by index: 0 is the message subject and 3 the receipt subject.
        const std::vector<std::string> built = {message_subject("gpu-box", "laptop"), messages_for("gpu-box"),
                                                BRIDGE_STREAM_SUBJECTS, receipt_subject("laptop", "gpu-box", token),
                                                receipts_for("laptop")};
        EXPECT_EQ(formats_lines(*text), built) << "the example bridge-subjects";
        // The host that sends is the second argument of message_subject, and it must be the one
        // read back from the subject.
        EXPECT_EQ(subject_origin(built[0]), "laptop");
        EXPECT_TRUE(is_receipt_subject(built[3], "laptop", "gpu-box"));
    }

    if (const auto text = formats_example("bridge-message")) {
        SCOPED_TRACE("the example bridge-message");
        // The subject, the headers, an empty line, the payload.
        const std::size_t gap = text->find("\n\n");
        // The first empty line ends the headers. An empty line further down belongs to the
        // payload.
        ASSERT_NE(gap, std::string::npos);
        const auto lines = formats_lines(text->substr(0, gap));
        ASSERT_FALSE(lines.empty());
        const std::string& subject = lines[0];
        std::map<std::string, std::string> headers;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::size_t colon = lines[i].find(": ");
            ASSERT_NE(colon, std::string::npos) << lines[i];
            headers[lines[i].substr(0, colon)] = lines[i].substr(colon + 2);
        }
        const std::string payload = formats_without_last_line_feed(text->substr(gap + 2));
        const auto message = decode_bridge_message(subject, payload);
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(encode_bridge_message(*message), payload);
        const auto origin = subject_origin(subject);
        ASSERT_TRUE(origin.has_value());
        // The part between the prefix and the last dot is the host the message goes to. In
        // "kiv.msg.gpu-box.laptop" the prefix has 8 characters and the last dot is at 15, so 7
        // characters from 8 give "gpu-box".
        const std::string answering = subject.substr(std::string("kiv.msg.").size(), subject.rfind('.') - std::string("kiv.msg.").size());
        // The receipt travels the other way: the host that got the message answers to the one it
        // came from. A header missing from the page reads as an empty string here.
        EXPECT_TRUE(is_receipt_subject(headers[RECEIPT_HEADER], *origin, answering)) << headers[RECEIPT_HEADER];
        EXPECT_FALSE(message_id_problem(headers["Nats-Msg-Id"])) << headers["Nats-Msg-Id"];
    }

    if (const auto text = formats_example("bridge-presence")) {
        const std::string value = formats_without_last_line_feed(*text);
        const Json entry = Json::parse(value, nullptr, false);
        // The keys are checked before they are used, because get throws on a value that is not a
        // string.
        ASSERT_TRUE(entry.is_object() && entry.contains("home") && entry.contains("agents")) << "the example bridge-presence";
        const auto agents = read_host_agents(entry["agents"]);
        ASSERT_TRUE(agents.has_value()) << "the example bridge-presence";
        // The value is rebuilt from its parts and compared as text, so the order of the keys and
        // the spacing must match too.
        EXPECT_EQ(presence_value(entry["home"].get<std::string>(), *agents), value) << "the example bridge-presence";
    }
}

class FormatsDocHome : public testing::HomeTest {};

TEST_F(FormatsDocHome, McpNotificationExamplesAreWhatTheServerWrites) {
    std::mutex mutex;
    std::vector<std::string> written;
    // Stands in for the server's output. Each line is copied into the vector, as the view need not
    // outlive the call, and the lock covers writes from another thread.
    const McpWrite write = [&](std::string_view line) {
        const std::lock_guard lock(mutex);
        written.emplace_back(line);
        return true;
    };
    const auto last_written = [&] {
        const std::lock_guard lock(mutex);
        // Gives an empty string when nothing was written, as back() on an empty vector is
        // undefined. The last line is what counts, because the handshake may write answers before
        // it.
        return written.empty() ? std::string() : written.back();
    };
    // The MCP handshake: the host's request first, then its notice that it is ready. Each new
    // server goes through it before the step under test.
    const auto ready = [](McpServer& server) {
        server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
        server.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    };

    // A push of the message the example shows.
    for (const char* name : {"mcp-channel", "mcp-channel-ring"}) {
        SCOPED_TRACE(std::string("the example ") + name);
        const auto text = formats_example(name);
        if (!text) continue;
        const std::string line = formats_without_last_line_feed(*text);
        const Json documented = Json::parse(line, nullptr, false);
        ASSERT_TRUE(documented.is_object());
        const Json& meta = documented["params"]["meta"];
        const std::string from = meta.value("from", "");
        const std::string received = meta.value("received", "");
        // Turns the time into seconds and back before it is used, so a wrong conversion in this
        // file shows here and not as a puzzling difference in the line.
        ASSERT_EQ(rfc3339_utc_seconds(formats_unix_seconds(received)), received);
        // The message is rebuilt from the documented line itself: "-" as the sender stands for
        // none, and a via other than "tcp" is taken as the spool.
        const ReceivedMessage message{std::nullopt, from == "-" ? std::string() : from,
                                      documented["params"].value("content", ""),
                                      meta.value("via", "") == "tcp" ? MessageVia::Tcp : MessageVia::Spool,
                                      formats_unix_seconds(received)};
        McpServer server({.id = "me", .holds_perch = true, .channel = true, .version = "test"}, write);
        ready(server);
        ASSERT_TRUE(server.push(message));
        // The page's line must come out byte for byte, which ties the order of its keys to the
        // server's.
        EXPECT_EQ(last_written(), line);
    }

    // What a subscribed host is told once a message waits in the inbox the example names.
    if (const auto text = formats_example("mcp-resource-updated")) {
        SCOPED_TRACE("the example mcp-resource-updated");
        const std::string line = formats_without_last_line_feed(*text);
        const std::string uri = Json::parse(line, nullptr, false)["params"].value("uri", "");
        // The agent's id is whatever follows the last slash. Building the address again from it,
        // just below, shows that this cut was right.
        const std::string id = uri.substr(uri.rfind('/') + 1);
        ASSERT_EQ(inbox_uri(id), uri);
        fs::create_directories(owlery() / id);
        McpServer server({.id = id, .version = "test"}, write);
        ready(server);
        // The subscription comes before the message, so the host is already subscribed when the
        // server learns of the change.
        server.handle(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "resources/subscribe"}, {"params", {{"uri", uri}}}}.dump());
        ASSERT_TRUE(insert_message(owlery() / id, "boss", "news"));
        // Called by hand, so the test does not wait for anything to notice the new message. The
        // notification must then be the last line written.
        server.inbox_changed();
        EXPECT_EQ(last_written(), line);
    }
}

TEST_F(FormatsDocHome, LayoutExamplesNameEveryEntryTheCodeMakes) {
    // A home as the code leaves it: laid out, one agent listening with a message queued, a session's
    // lock taken, the bridge's folder made.
    const std::vector<std::string> laid_out = lay_out_home();
    // hold and session are locals of the test, so the perch and the session stay held while the
    // folders are listed below.
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(hold) << hold.error().message;
    ASSERT_TRUE(insert_message(hold->perch(), "boss", "hi"));
    auto session = SessionLock::take();
    ASSERT_TRUE(session) << session.error().message;
    (void)bridge_lock_path(testing::env_home());

    const auto entry_name = [](const fs::directory_entry& entry) {
        // Directories get a slash at the end, as the page writes them. A name that cannot be
        // turned into UTF-8 becomes "?", which fails unless the page lists it.
        return path_to_utf8(entry.path().filename()).value_or("?") + (entry.is_directory() ? "/" : "");
    };
    if (const auto text = formats_example("home-layout")) {
        const std::set<std::string> listed = formats_listed_names(*text);
        // An entry is listed when a listed path starts with it: "psyches/" is in "psyches/tracked/".
        const auto is_listed = [&](const std::string& path) {
            return std::ranges::any_of(listed, [&](const std::string& name) { return name.starts_with(path); });
        };
        // The added slash makes the whole folder name count: a listed "status-old/" would not
        // stand for "status/".
        for (const std::string& made : laid_out) EXPECT_TRUE(is_listed(made + "/")) << "the example home-layout lacks " << made;
        for (const auto& top : fs::directory_iterator(home())) {
            const std::string path = entry_name(top);
            EXPECT_TRUE(is_listed(path)) << "the example home-layout lacks " << path;
            // The walk covers the home and one level below it. What lies deeper in a perch is left
            // to the perch-layout example.
            if (!top.is_directory()) continue;
            for (const auto& inner : fs::directory_iterator(top.path())) {
                // Every directory in the owlery is a perch: the page lists them as ID.
                const bool perch = path == "owlery/" && inner.is_directory();
                // For instance owlery/scout/ is looked up as owlery/ID/, while a plain file in the
                // owlery keeps its own name.
                const std::string inner_path = path + (perch ? "ID/" : entry_name(inner));
                EXPECT_TRUE(is_listed(inner_path)) << "the example home-layout lacks " << inner_path;
            }
        }
    }
    if (const auto text = formats_example("perch-layout")) {
        const std::set<std::string> listed = formats_listed_names(*text);
        for (const auto& entry : fs::directory_iterator(hold->perch())) {
            // Here the whole name must match, not just its start. The check goes one way: the page
            // may list entries that this perch does not have at the moment.
            EXPECT_TRUE(listed.contains(entry_name(entry))) << "the example perch-layout lacks " << entry_name(entry);
        }
    }
}

}  // namespace
}  // namespace kiv
