#include "human_output.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/ring.h"
#include "kiv/time_text.h"

namespace kiv::owl_cli {
namespace {

// Code points that take no column of their own: combining marks, zero-width characters and
// variation selectors, which join the character before them.
constexpr std::array<std::pair<char32_t, char32_t>, 9> kZeroWidth{{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
}};

// Code points that take two columns: the East Asian Wide and Fullwidth blocks (Hangul Jamo, CJK,
// kana, Hangul syllables, fullwidth forms) and the emoji blocks.
constexpr std::array<std::pair<char32_t, char32_t>, 16> kDoubleWidth{{
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
}};

template <std::size_t N>
bool in_ranges(char32_t c, const std::array<std::pair<char32_t, char32_t>, N>& ranges) {
    return std::ranges::any_of(ranges, [c](const auto& range) { return c >= range.first && c <= range.second; });
}

std::size_t column_width(char32_t c) {
    if (in_ranges(c, kZeroWidth)) return 0;
    return in_ranges(c, kDoubleWidth) ? 2 : 1;
}

// Width in terminal columns of UTF-8 text: two for an East Asian wide character, none for a
// combining mark, one for anything else (a byte that starts no valid sequence included: it is shown
// as one U+FFFD).
std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        char32_t c = length == 1 ? lead : lead & (0x7Fu >> length);  // the bits the lead byte carries
        bool whole = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            whole = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3Fu);
        }
        width += whole ? column_width(c) : 1;
        i += whole ? length : 1;
    }
    return width;
}

// "1 warning", "2 warnings", "0 warnings".
std::string counted(std::uint32_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string shown_safely(std::string_view text, bool keep_line_feeds) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
                        static_cast<std::uint8_t>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\t' && !(keep_line_feeds && byte == '\n')) || byte == 0x7F || c1) {
            shown += "\xEF\xBF\xBD";
            if (c1) ++i;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

std::string send_text(const SentMessage& sent) {
    // The words hold no control character of their own: only the target's are replaced.
    return shown_safely(sent_message_text(sent));
}

std::string ring_text(const RingOutcome& outcome) {
    switch (outcome.status) {
        case RingStatus::SentAndReplied: return shown_safely(outcome.reply.value_or(""), true);
        case RingStatus::Queued:
            return "queued for " + shown_safely(outcome.target) + " (no answer: the question waits in its spool)";
        case RingStatus::NoPerch: return "no perch named " + shown_safely(outcome.target);
        case RingStatus::EmptyMessage: return "message is empty";
    }
    return "";
}

namespace {

// Rows as columns two spaces apart, each line without trailing spaces.
template <std::size_t N>
std::string table_text(const std::vector<std::array<std::string, N>>& rows, std::size_t columns) {
    std::array<std::size_t, N> widths{};
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < columns; ++i) widths[i] = std::max(widths[i], display_width(row[i]));
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < columns; ++i) {
            line += row[i];
            if (i + 1 < columns) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        while (line.ends_with(' ')) line.pop_back();
        text += line + '\n';
    }
    return text;
}

}  // namespace

std::string hosts_table(const std::vector<HostEntry>& hosts) {
    if (hosts.empty()) return "";
    using Row = std::array<std::string, 5>;
    std::vector<Row> rows{{"HOST", "ID", "STATE", "PENDING", "SEEN"}};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const HostEntry& host : hosts) {
        const std::string seen = std::to_string(std::max<std::int64_t>(0, now - host.seen)) + " s ago";
        if (host.agents.empty()) rows.push_back({shown_safely(host.host), "-", "-", "-", seen});
        for (const ListEntry& agent : host.agents) {
            rows.push_back({shown_safely(host.host), shown_safely(agent.id + "@" + host.host), shown_safely(agent.state),
                            std::to_string(agent.pending), seen});
        }
    }
    return table_text(rows, 5);
}

std::string agents_table(const ListOutcome& outcome) {
    if (outcome.online.empty() && outcome.offline.empty()) return "";
    // A PARKED column only where messages are parked, a GROUPS column only where an agent joined a
    // group: the table of an owlery without either is as it always was.
    bool groups = false;
    bool parked = false;
    for (const auto* list : {&outcome.online, &outcome.offline}) {
        for (const ListEntry& entry : *list) {
            groups = groups || !entry.groups.empty();
            parked = parked || entry.parked > 0;
        }
    }
    using Row = std::array<std::string, 7>;
    const auto row_of = [&](std::string id, std::string state, std::string online, std::string live, std::string pending,
                            std::string parked_count, std::string names) {
        Row row{std::move(id), std::move(state), std::move(online), std::move(live), std::move(pending)};
        std::size_t next = 5;
        if (parked) row[next++] = std::move(parked_count);
        if (groups) row[next++] = std::move(names);
        return row;
    };
    std::vector<Row> rows{row_of("ID", "STATE", "ONLINE", "LIVE", "PENDING", "PARKED", "GROUPS")};
    for (const auto* list : {&outcome.online, &outcome.offline}) {
        for (const ListEntry& entry : *list) {
            std::string names;
            for (const std::string& group : entry.groups) names += (names.empty() ? "" : ",") + shown_safely(group);
            rows.push_back(row_of(shown_safely(entry.id), shown_safely(entry.state), yes_no(entry.online), yes_no(entry.is_live),
                                  entry.spool_error ? std::string("?") : std::to_string(entry.pending),
                                  std::to_string(entry.parked), names));
        }
    }
    std::string text = table_text(rows, std::size_t{5} + (parked ? 1u : 0u) + (groups ? 1u : 0u));
    for (const auto* list : {&outcome.online, &outcome.offline}) {
        for (const ListEntry& entry : *list) {
            if (entry.spool_error) {
                text += shown_safely(entry.id) + ": cannot read its spool: " + shown_safely(*entry.spool_error) + "\n";
            }
        }
    }
    return text;
}

std::string stop_text(const StopOutcome& outcome) {
    if (outcome.stopped.empty()) return "";
    std::string text;
    if (outcome.mode == StopMode::Single) {
        for (const std::string& id : outcome.stopped) text += "stopped " + shown_safely(id) + "\n";
    } else {
        // Every perch is cleared, while only some had an agent running: the two counts apart.
        std::string names;
        for (const std::string& id : outcome.ended) names += (names.empty() ? "" : ", ") + shown_safely(id);
        const std::size_t ended = outcome.ended.size();
        text += ended == 0 ? std::string("no agent was running\n")
                           : "stopped " + std::to_string(ended) + (ended == 1 ? " running agent: " : " running agents: ") +
                                 names + "\n";
        const std::size_t cleared = outcome.stopped.size();
        text += "cleared " + std::to_string(cleared) + (cleared == 1 ? " perch\n" : " perches\n");
    }
    for (const SparedProcess& process : outcome.spared) {
        text += "left pid " + std::to_string(process.pid) + " running: nothing shows it is " + shown_safely(process.id) +
                "'s agent (it started after the info file was written, or runs neither owl nor the program the file names)\n";
    }
    for (const std::string& id : outcome.kept_spools) {
        text += "kept the spool of " + shown_safely(id) + ": messages wait in it (`owl inbox " + shown_safely(id) + "`)\n";
    }
    return text;
}

std::string doctor_text(const DoctorOutcome& outcome, bool colour) {
    std::string text;
    for (const DoctorCheck& check : outcome.checks) {
        std::string mark = "[" + check.status + "]";
        if (colour) {
            const char* code = check.status == "pass" ? "32" : check.status == "warn" ? "33" : "31";
            mark = std::string("\x1b[") + code + "m" + mark + "\x1b[0m";
        }
        // Names and details carry perch names, which may hold anything a file name can.
        text += mark + " " + shown_safely(check.name) + (check.detail.empty() ? "" : ": " + shown_safely(check.detail)) + "\n";
        // The detail texts stay as they are (scripts read them); the one command that answers a line
        // goes under it.
        if (check.name == "kiv layout" && check.status != "pass") text += "       create what is missing: owl init\n";
    }
    text += std::to_string(outcome.pass_count) + " passed, " + counted(outcome.warn_count, "warning", "warnings") + ", " +
            std::to_string(outcome.fail_count) + " failed\n";
    if (outcome.warn_count + outcome.fail_count > 0) text += "what each line means and what to do: owl help doctor\n";
    return text;
}

namespace {

// The body after its heading: the first line, then the others indented by four spaces, each shown
// safely and ended by a line feed.
std::string body_lines(std::string_view body) {
    std::string text;
    for (bool first = true;; first = false) {
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);  // a line ended the Windows way
        if (!first) text += "    ";
        text += shown_safely(line);
        text += '\n';
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return text;
}

}  // namespace

std::string message_text(const ReceivedMessage& message) {
    // A ring's question names its asker before the temporary id it is answered at ("boss (ring)");
    // the JSON record keeps that id, to answer to.
    std::string sender = message.from.empty() ? std::string("-") : shown_safely(message.from);
    if (is_ring_reply_id(message.from)) sender = shown_safely(message.from.substr(0, message.from.rfind("-ring-"))) + " (ring)";
    return rfc3339_utc_seconds(message.received) + " " + sender + ": " + body_lines(message.body);
}

namespace {

// How a message still in the spool waits: for its agent, or parked after its failures.
std::string parked_or_waiting(const LogEntry& entry) {
    if (entry.parked) {
        return ", parked after " + std::to_string(*entry.parked) + " failures" +
               (entry.failure.empty() ? std::string() : ": " + shown_safely(entry.failure));
    }
    return entry.waiting ? ", waiting" : "";
}

}  // namespace

std::string log_text(const LogEntry& entry) {
    const std::string sender = entry.from.empty() ? std::string("-") : shown_safely(entry.from);
    const std::string ring = entry.ring == RingPart::Question ? ", ring"
                             : entry.ring == RingPart::Answer ? ", ring answer"
                                                              : "";
    return rfc3339_utc_seconds(entry.time) + " " + sender + " -> " + shown_safely(entry.to) + " (" +
           std::string(via_text(entry.via)) + ring + parked_or_waiting(entry) + "): " + body_lines(entry.body);
}

std::string whoami_text(const WhoamiOutcome& outcome) {
    return shown_safely(outcome.owl_id) + (outcome.is_live ? " (live)" : " (not live)");
}

}  // namespace kiv::owl_cli
