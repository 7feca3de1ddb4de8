#include "kiv/log.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kiv/home.h"
#include "kiv/ids.h"
#include "platform/path_text.h"
#include "store/files.h"
#include "store/history.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/spool_claims.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

HistoryFilter filter_of(const LogQuery& query) {
    return {.from_id = query.from, .since = query.since, .until = query.until, .grep = query.grep, .newest = query.limit};
}

std::vector<LogEntry> entries_of(const std::string& id, std::vector<HistoryRow>&& rows) {
    std::vector<LogEntry> entries;
    entries.reserve(rows.size());
    for (HistoryRow& row : rows) {
        const bool parked = row.waiting && row.failures >= MAX_HAND_OVER_ATTEMPTS;
        // An answer was given by the agent of the spool, to the ring's asker.
        const bool answer = row.ring == RingPart::Answer;
        entries.push_back(LogEntry{row.time, answer ? id : std::move(row.from_id), answer ? std::move(row.answered_to) : id,
                                   row.over_tcp ? MessageVia::Tcp : MessageVia::Spool, std::move(row.body), row.waiting,
                                   parked ? std::optional(row.failures) : std::nullopt,
                                   parked ? std::move(row.failure) : std::string(), row.ring});
    }
    return entries;
}

// The agents' histories as one: each keeps its own order (its spool's order of arrival, a ring's
// answer beside its question), and the next entry is the earliest of the agents' next ones, by time,
// then by agent.
std::vector<LogEntry> merged(std::vector<std::pair<std::string, std::vector<LogEntry>>>&& histories) {
    std::vector<LogEntry> entries;
    std::vector<std::size_t> next(histories.size(), 0);
    for (;;) {
        std::optional<std::size_t> earliest;
        for (std::size_t i = 0; i < histories.size(); ++i) {
            if (next[i] == histories[i].second.size()) continue;
            if (!earliest || std::tie(histories[i].second[next[i]].time, histories[i].first) <
                                 std::tie(histories[*earliest].second[next[*earliest]].time, histories[*earliest].first)) {
                earliest = i;
            }
        }
        if (!earliest) return entries;
        entries.push_back(std::move(histories[*earliest].second[next[*earliest]++]));
    }
}

// Whole digits of `text` from `at`, exactly `count` of them.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<std::int64_t> age_back_from(std::string_view text, std::int64_t now) {
    if (text.size() < 2) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        default: return std::nullopt;
    }
    std::int64_t count = 0;
    const char* end = text.data() + text.size() - 1;
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    // Up to some 300 years back: beyond that no spool holds anything, and the product stays small.
    if (error != std::errc() || stop != end || count < 0 || count > 10'000'000'000 / unit) return std::nullopt;
    return now - count * unit;
}

std::optional<std::int64_t> calendar_time(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) return std::nullopt;
    std::int64_t seconds = std::chrono::sys_days(date).time_since_epoch() / std::chrono::seconds(1);
    if (text.size() == 10) return seconds;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    if (!hour || !minute || text.size() < 16 || text[13] != ':' || *hour > 23 || *minute > 59) return std::nullopt;
    seconds += *hour * 3600 + *minute * 60;
    std::size_t at = 16;
    if (at < text.size() && text[at] == ':') {
        const auto second = digits(text, at + 1, 2);
        if (!second || *second > 60) return std::nullopt;
        seconds += *second;
        at += 3;
    }
    std::string_view zone = text.substr(at);
    if (zone.empty() || zone == "Z" || zone == "z") return seconds;
    const auto offset_hours = digits(zone, 1, 2);
    const auto offset_minutes = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !offset_hours || !offset_minutes ||
        *offset_hours > 23 || *offset_minutes > 59) {
        return std::nullopt;
    }
    const std::int64_t offset = *offset_hours * 3600 + *offset_minutes * 60;
    return zone[0] == '+' ? seconds - offset : seconds + offset;
}

}  // namespace

Result<std::int64_t> parse_log_time(std::string_view text, std::int64_t now) {
    if (auto age = age_back_from(text, now)) return *age;
    if (auto time = calendar_time(text)) return *time;
    return fail(ErrorCode::InvalidInput,
                "invalid time '" + std::string(text) +
                    "': give a day (2026-12-17), a time (2026-12-17T09:30:00Z) or an age (90s, 15m, 2h, 7d, 2w)");
}

Result<void> set_log_span(LogQuery& query, const std::optional<std::string>& since, const std::optional<std::string>& until) {
    return set_log_span(environment_home(), query, since, until);
}

Result<void> set_log_span(const Home& home, LogQuery& query, const std::optional<std::string>& since, const std::optional<std::string>& until) {
    const std::int64_t now = home.unix_now();
    for (const auto& [text, into] : {std::pair{&since, &query.since}, std::pair{&until, &query.until}}) {
        if (!*text) continue;
        const auto time = parse_log_time(**text, now);
        if (!time) return std::unexpected(time.error());
        *into = *time;
    }
    return {};
}

Result<LogOutcome> log_result(const LogQuery& query) {
    return log_result(environment_home(), query);
}

Result<LogOutcome> log_result(const Home& home, const LogQuery& query) {
    LogOutcome outcome;
    if (query.id) {
        if (!is_single_path_component(*query.id)) {
            return fail(ErrorCode::InvalidInput, "invalid agent id: an id must be a single path component");
        }
        const fs::path perch = home.perch(*query.id);
        if (!directory_exists(perch)) return fail(ErrorCode::NoPerch, "no perch named " + *query.id);
        auto rows = read_history(perch, filter_of(query));
        if (!rows) return fail(ErrorCode::Storage, "cannot read the spool of " + *query.id + ": " + rows.error().text());
        outcome.entries = entries_of(*query.id, std::move(*rows));
        return outcome;
    }
    std::vector<std::pair<std::string, std::vector<LogEntry>>> histories;
    for (const NamedPerch& spool : every_spool_perch(home)) {
        auto rows = read_history(spool.perch, filter_of(query));
        if (!rows) {
            outcome.unreadable.push_back({spool.id, rows.error().text()});
            continue;
        }
        histories.emplace_back(spool.id, entries_of(spool.id, std::move(*rows)));
    }
    outcome.entries = merged(std::move(histories));
    if (query.limit && *query.limit < outcome.entries.size()) {
        outcome.entries.erase(outcome.entries.begin(),
                              outcome.entries.end() - static_cast<std::ptrdiff_t>(*query.limit));
    }
    return outcome;
}

}  // namespace kiv
