#include "human_output.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kiv::owl_cli {
namespace {

// Width in terminal columns, counted as code points: close enough for ids and state names.
std::size_t display_width(const std::string& text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string send_text(const SendOutcome& outcome) {
    switch (outcome.status) {
        case SendStatus::Sent: return "sent to " + outcome.target;
        case SendStatus::Queued: return "queued for " + outcome.target + " (not running)";
        case SendStatus::NoPerch: return "no perch named " + outcome.target;
        case SendStatus::EmptyMessage: return "message is empty";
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

}  // namespace kiv::owl_cli
