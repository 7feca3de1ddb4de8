#include "human_output.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/time_text.h"

namespace kiv::owl_cli {
namespace {

// Width in terminal columns, counted as code points: close enough for ids and state names.
std::size_t display_width(const std::string& text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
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

std::string send_text(const SendOutcome& outcome) {
    switch (outcome.status) {
        case SendStatus::Sent: return "sent to " + outcome.target;
        case SendStatus::Queued: return "queued for " + outcome.target + " (not running)";
        case SendStatus::NoPerch: return "no perch named " + outcome.target;
        case SendStatus::EmptyMessage: return "message is empty";
    }
    return "";
}

std::string ring_text(const RingOutcome& outcome) {
    switch (outcome.status) {
        case RingStatus::SentAndReplied: return shown_safely(outcome.reply.value_or(""), true);
        case RingStatus::Queued: return "queued for " + outcome.target + " (not running)";
        case RingStatus::NoPerch: return "no perch named " + outcome.target;
        case RingStatus::EmptyMessage: return "message is empty";
    }
    return "";
}

std::string list_text(const ListOutcome& outcome) {
    if (outcome.online.empty() && outcome.offline.empty()) return "no agents\n";
    using Row = std::array<std::string, 5>;
    std::vector<Row> rows{{"ID", "STATE", "ONLINE", "LIVE", "PENDING"}};
    for (const auto* list : {&outcome.online, &outcome.offline}) {
        for (const ListEntry& entry : *list) {
            rows.push_back({entry.id, entry.state, yes_no(entry.online), yes_no(entry.is_live),
                            std::to_string(entry.pending)});
        }
    }
    std::array<std::size_t, 5> widths{};
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
    }
    std::string text;
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size()) text += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

std::string stop_text(const StopOutcome& outcome) {
    if (outcome.stopped.empty()) return "nothing to stop\n";
    std::string text;
    for (const std::string& id : outcome.stopped) text += "stopped " + id + "\n";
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
        text += mark + " " + check.name + (check.detail.empty() ? "" : ": " + check.detail) + "\n";
    }
    text += std::to_string(outcome.pass_count) + " passed, " + std::to_string(outcome.warn_count) + " warnings, " +
            std::to_string(outcome.fail_count) + " failed\n";
    return text;
}

std::string message_text(const ReceivedMessage& message) {
    std::string text = rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(message.received))) +
                       " " + (message.from.empty() ? std::string("-") : shown_safely(message.from)) + ": ";
    std::string_view body = message.body;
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

std::string whoami_text(const WhoamiOutcome& outcome) {
    return outcome.owl_id + (outcome.is_live ? " (live)" : " (not live)");
}

}  // namespace kiv::owl_cli
