#include "kiv/log.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <deque>
#include <tuple>
#include <utility>
#include <vector>

#include "kiv/home.h"
#include "kiv/ids.h"
#include "platform/dir_watch.h"
#include "platform/path_text.h"
#include "store/files.h"
#include "store/history.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "store/spool_claims.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The limit applies to each spool on its own here. Three spools with 10 matching rows each under a
// limit of 10 still make 30 entries, which is why log_result cuts again after merging.
HistoryFilter filter_of(const LogQuery& query) {
    return {.from_id = query.from, .since = query.since, .until = query.until, .grep = query.grep, .newest = query.limit};
}

std::vector<LogEntry> entries_of(const std::string& id, std::vector<HistoryRow>&& rows) {
    std::vector<LogEntry> entries;
    entries.reserve(rows.size());
    for (HistoryRow& row : rows) {
        // A row counts as parked only while it still waits; one that was delivered after many
        // failures does not.
        const bool parked = row.waiting && row.failures >= MAX_HAND_OVER_ATTEMPTS;
        // An answer was given by the agent of the spool, to the ring's asker.
        const bool answer = row.ring == RingPart::Answer;
        // The values follow the member order of LogEntry. The row's strings are moved from, so the
        // row is spent afterwards. The failure count and its text are filled in for parked rows
        // only.
        entries.push_back(LogEntry{row.time, answer ? id : std::move(row.from_id), answer ? std::move(row.answered_to) : id,
                                   row.over_tcp ? MessageVia::Tcp : MessageVia::Spool, std::move(row.body), row.waiting,
                                   parked ? std::optional(row.failures) : std::nullopt,
                                   parked ? std::move(row.failure) : std::string(), row.ring});
    }
    return entries;
}

using Histories = std::vector<std::pair<std::string, std::vector<LogEntry>>>;

// What a merge's step says of the source it took from.
enum class MergeStep { More, Ended, Stop };

// Takes from several sources, each in its own order, the earliest of their next entries first: by
// the time and agent `key(i)` gives of source i's next entry, then the first source. `heap` lists the
// sources that have an entry; `step(i)` takes source i's next one and says whether the source has
// more, has ended, or the whole merge stops. A heap, so that a thousand agents cost a few comparisons
// an entry, not a thousand.
template <class Key, class Step>
void merge_sources(std::vector<std::size_t> heap, const Key& key, const Step& step) {
    const auto later = [&](std::size_t a, std::size_t b) {
        const std::pair<std::int64_t, std::string_view> first = key(a);
        const std::pair<std::int64_t, std::string_view> second = key(b);
        return std::tie(first.first, first.second, a) > std::tie(second.first, second.second, b);
    };
    std::ranges::make_heap(heap, later);
    while (!heap.empty()) {
        std::ranges::pop_heap(heap, later);
        switch (step(heap.back())) {
            case MergeStep::More: std::ranges::push_heap(heap, later); break;
            case MergeStep::Ended: heap.pop_back(); break;
            case MergeStep::Stop: return;
        }
    }
}

// The agents' histories as one: each keeps its own order (its spool's order of arrival, a ring's
// answer beside its question), and the next entry is the earliest of the agents' next ones, by time,
// then by agent. Given as the places of the entries: the agent's, then the entry's in its history.
std::vector<std::pair<std::size_t, std::size_t>> merge_order(const Histories& histories) {
    std::vector<std::pair<std::size_t, std::size_t>> order;
    std::vector<std::size_t> next(histories.size(), 0);
    std::vector<std::size_t> heap;
    std::size_t total = 0;
    for (std::size_t i = 0; i < histories.size(); ++i) {
        total += histories[i].second.size();
        if (!histories[i].second.empty()) heap.push_back(i);
    }
    order.reserve(total);
    merge_sources(
        std::move(heap),
        [&](std::size_t i) { return std::pair<std::int64_t, std::string_view>{histories[i].second[next[i]].time, histories[i].first}; },
        [&](std::size_t i) {
            order.emplace_back(i, next[i]++);
            return next[i] == histories[i].second.size() ? MergeStep::Ended : MergeStep::More;
        });
    return order;
}

std::vector<LogEntry> merged(Histories&& histories) {
    std::vector<LogEntry> entries;
    for (const auto& [agent, at] : merge_order(histories)) entries.push_back(std::move(histories[agent].second[at]));
    return entries;
}

// Whole digits of `text` from `at`, exactly `count` of them.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Checking the length first lets callers ask for positions past the end of a short text and
    // get nullopt rather than an invalid read.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Reads a whole number and one unit letter as a time before `now`: "15m" is 15 * 60, so now - 900.
// Nullopt means only that the text is no age; parse_log_time then tries it as a calendar time.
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
    // from_chars stops at the first character that is no digit, so "1.5h" is refused because stop
    // falls short of the unit letter. It does accept a minus sign, hence the test for a negative
    // count. The bound is divided by the unit so that the test itself cannot overflow: 16534w
    // passes and 16535w does not.
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    // Up to some 300 years back: beyond that no spool holds anything, and the product stays small.
    if (error != std::errc() || stop != end || count < 0 || count > 10'000'000'000 / unit) return std::nullopt;
    return now - count * unit;
}

// Fields are read at fixed positions, as in 2026-12-17T09:30:00+02:00. The time of day, the
// seconds and the zone may each be left off; without a zone the time is taken as UTC.
std::optional<std::int64_t> calendar_time(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    // Once the day has been read, the text has at least 10 characters, so indexing 4 and 7 is in
    // range. The order of these tests matters.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Refuses days that the calendar lacks, such as 2026-02-30.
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
        // A second of 60 is accepted, as leap seconds are written, and falls on the start of the
        // next minute.
        if (!second || *second > 60) return std::nullopt;
        seconds += *second;
        at += 3;
    }
    // Whatever follows the minutes or seconds must be a zone as a whole, so fractional seconds are
    // refused here.
    std::string_view zone = text.substr(at);
    if (zone.empty() || zone == "Z" || zone == "z") return seconds;
    const auto offset_hours = digits(zone, 1, 2);
    const auto offset_minutes = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !offset_hours || !offset_minutes ||
        *offset_hours > 23 || *offset_minutes > 59) {
        return std::nullopt;
    }
    const std::int64_t offset = *offset_hours * 3600 + *offset_minutes * 60;
    // The offset says how far local time is ahead of UTC, so it is taken away: 09:30+02:00 is
    // 07:30 UTC.
    return zone[0] == '+' ? seconds - offset : seconds + offset;
}

}  // namespace

Result<std::int64_t> parse_log_time(std::string_view text, std::int64_t now) {
    // The order cannot change a result: an age ends in one of s, m, h, d or w, and an accepted
    // calendar time ends in a digit, Z or z.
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

namespace {

// The perch of the one agent a query asks for; the errors are log_result's.
Result<fs::path> queried_perch(const Home& home, const std::string& id) {
    if (!is_single_path_component(id)) return fail(ErrorCode::InvalidInput, "invalid agent id: an id must be a single path component");
    fs::path perch = home.perch(id);
    if (!directory_exists(perch)) return fail(ErrorCode::NoPerch, "no perch named " + id);
    return perch;
}

}  // namespace

Result<LogOutcome> log_result(const LogQuery& query) {
    return log_result(environment_home(), query);
}

Result<LogOutcome> log_result(const Home& home, const LogQuery& query) {
    LogOutcome outcome;
    if (query.id) {
        const auto perch = queried_perch(home, *query.id);
        if (!perch) return std::unexpected(perch.error());
        auto rows = read_history(*perch, filter_of(query));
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

namespace {

// How many rows of each spool a reader of the whole log holds at once.
constexpr std::size_t kLogPage = 256;

// One spool read a page at a time, for the merge of every agent's log.
struct PagedSpool {
    std::string id;
    std::filesystem::path perch;
    HistoryCursor cursor;
    std::deque<LogEntry> page;
    bool done = false;

    // The next page when this one is used up; false when the spool could not be read.
    DbResult<void> fill(const HistoryFilter& filter) {
        if (!page.empty() || done) return {};
        auto rows = read_history_page(perch, filter, cursor, kLogPage);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) done = true;
        for (LogEntry& entry : entries_of(id, std::move(*rows))) page.push_back(std::move(entry));
        return {};
    }
};

}  // namespace

Result<std::vector<UnreadableSpool>> each_log_entry(const Home& home, const LogQuery& query,
                                                    const std::function<bool(const LogEntry&)>& take) {
    if (query.limit || query.id) {
        // The newest so many are at most so many of each spool, and one agent's log is its own
        // order: log_result holds no more than that.
        auto outcome = log_result(home, query);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        for (const LogEntry& entry : outcome->entries) {
            if (!take(entry)) break;
        }
        return std::move(outcome->unreadable);
    }
    const HistoryFilter filter = filter_of(query);
    std::vector<UnreadableSpool> unreadable;
    std::vector<PagedSpool> spools;
    for (NamedPerch& spool : every_spool_perch(home)) {
        PagedSpool paged{std::move(spool.id), std::move(spool.perch), {}, {}, false};
        if (auto filled = paged.fill(filter); !filled) {
            unreadable.push_back({paged.id, filled.error().text()});
            continue;
        }
        spools.push_back(std::move(paged));
    }
    // The merge of log_result, over the heads of the pages, each agent's own order kept.
    std::vector<std::size_t> heap;
    for (std::size_t i = 0; i < spools.size(); ++i) {
        if (!spools[i].page.empty()) heap.push_back(i);
    }
    merge_sources(
        std::move(heap),
        [&](std::size_t i) { return std::pair<std::int64_t, std::string_view>{spools[i].page.front().time, spools[i].id}; },
        [&](std::size_t i) {
            PagedSpool& earliest = spools[i];
            if (!take(earliest.page.front())) return MergeStep::Stop;
            earliest.page.pop_front();
            if (auto filled = earliest.fill(filter); !filled) {
                // Read so far and no further: named, as a spool that could not be read is.
                unreadable.push_back({earliest.id, filled.error().text()});
                earliest.done = true;
                earliest.page.clear();
            }
            return earliest.page.empty() ? MergeStep::Ended : MergeStep::More;
        });
    return unreadable;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a follower waits for the system to tell it of a change before it looks all the same: a
// change it was not told of shows within this. And how often it looks where nothing can be watched.
constexpr std::chrono::milliseconds kLookAgain{2000};
constexpr std::chrono::milliseconds kLookAgainUnwatched{250};
// How often a follower's wait asks whether to stop.
constexpr std::chrono::milliseconds kStopLook{100};
// Longer than a tick of any file system's clock: a spool written this shortly before its stamp was
// taken may be written again within the same tick without changing the stamp, so it is read once
// more after this long.
constexpr std::chrono::milliseconds kClockTick{30};
// The levels of the owlery that hold spools: a perch, its "nested", and the perches nested there.
constexpr int kOwleryLevels = 3;

// One spool followed.
struct Followed {
    std::string id;
    std::optional<HistoryCursor> cursor;  // absent until its end could be read (unreadable at the start)
    SpoolStamp seen = {};                 // as its files stood when it was last read
    std::optional<Clock::time_point> read_again = std::nullopt;
    bool said_unreadable = false;  // named among the unreadable since it was last read
};

// The spools a follower follows: the one agent's, or every agent's but the rings' temporary perches,
// whose only message is an answer that the history shows with its question.
std::vector<NamedPerch> followed_perches(const Home& home, const std::optional<std::string>& id) {
    if (id) return {NamedPerch{*id, home.perch(*id)}};
    std::vector<NamedPerch> perches = every_spool_perch(home);
    std::erase_if(perches, [](const NamedPerch& perch) { return is_ring_reply_id(perch.id); });
    return perches;
}

bool written_lately(const SpoolStamp& stamp) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return stamp.written && *stamp.written + std::chrono::nanoseconds(kClockTick).count() > now.count();
}

// The stamp a read of the spool goes with, taken before it: whatever is written after it changes the
// stamp again, or comes within a tick of the clock and is read again.
void stamp(Followed& spool, SpoolStamp now) {
    spool.seen = std::move(now);
    spool.read_again = written_lately(spool.seen) ? std::optional(Clock::now() + kClockTick) : std::nullopt;
}

void unreadable_once(Followed& spool, const DbError& error, std::vector<UnreadableSpool>& unreadable) {
    if (!spool.said_unreadable) unreadable.push_back({spool.id, error.text()});
    spool.said_unreadable = true;
}

}  // namespace

struct LogFollower::State {
    Home home;
    std::optional<std::string> id;
    HistoryFilter filter;                 // of what comes
    std::optional<DirectoryWatch> watch;  // absent where the owlery cannot be watched
    std::map<std::filesystem::path, Followed> spools;
    LogOutcome past;
    Clock::time_point look_everywhere = Clock::now() + kLookAgain;

    // What came to the spools since they were last read: to those in `where` (the directories the
    // watch saw change), or to every one when absent, and to those due to be read again. A change in
    // any other directory (the owlery, a "nested") has the perches listed again: those made since are
    // followed from their first message, and those whose directory went are let go.
    LogOutcome look(const std::optional<std::set<std::filesystem::path>>& where) {
        LogOutcome news;
        bool relist = !where;
        for (const std::filesystem::path& dir : where.value_or(std::set<std::filesystem::path>{})) {
            relist = relist || !spools.contains(dir);
        }
        std::set<std::filesystem::path> added;
        if (relist) {
            std::set<std::filesystem::path> listed;
            for (NamedPerch& perch : followed_perches(home, id)) {
                listed.insert(perch.perch);
                if (spools.contains(perch.perch)) continue;
                added.insert(perch.perch);
                spools.emplace(perch.perch, Followed{std::move(perch.id), HistoryCursor{}});
            }
            // Gone when its directory is: a listing that misses a perch now and then lets go of none.
            std::erase_if(spools, [&](const auto& spool) {
                return !id && !listed.contains(spool.first) && !directory_exists(spool.first);
            });
        }
        if (!where) look_everywhere = Clock::now() + kLookAgain;
        Histories histories;
        for (auto& [perch, spool] : spools) {
            const bool again = spool.read_again && *spool.read_again <= Clock::now();
            if (where && !again && !where->contains(perch) && !added.contains(perch)) continue;
            SpoolStamp now = spool_stamp(perch);
            if (!again && now == spool.seen) continue;
            stamp(spool, std::move(now));
            if (!spool.cursor) {
                auto end = history_end(perch);
                if (!end) {
                    unreadable_once(spool, end.error(), news.unreadable);
                    continue;
                }
                spool.cursor = std::move(*end);
                spool.said_unreadable = false;
                continue;
            }
            auto rows = read_history_after(perch, filter, *spool.cursor);
            if (!rows) {
                unreadable_once(spool, rows.error(), news.unreadable);
                continue;
            }
            spool.said_unreadable = false;
            if (!rows->empty()) histories.emplace_back(spool.id, entries_of(spool.id, std::move(*rows)));
        }
        news.entries = merged(std::move(histories));
        return news;
    }
};

LogFollower::LogFollower(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogFollower::LogFollower(LogFollower&& other) noexcept = default;
LogFollower& LogFollower::operator=(LogFollower&& other) noexcept = default;
LogFollower::~LogFollower() = default;

Result<LogFollower> LogFollower::start(const LogQuery& query) {
    return start(environment_home(), query);
}

Result<LogFollower> LogFollower::start(const Home& home, const LogQuery& query) {
    auto state = std::make_unique<State>();
    state->home = home;
    if (query.id) {
        if (const auto perch = queried_perch(home, *query.id); !perch) return std::unexpected(perch.error());
    }
    state->id = query.id;
    const HistoryFilter past = filter_of(query);
    state->filter = past;
    state->filter.newest.reset();  // what arrives is shown whatever the past's limit
    // Opened before the spools are read: what is written meanwhile wakes the first wait.
    if (auto watch = DirectoryWatch::open(home.owlery(), kOwleryLevels)) state->watch.emplace(std::move(*watch));

    const bool with_past = query.since || query.limit;
    Histories histories;
    std::vector<std::pair<Followed*, std::vector<std::string>>> sources;  // of each history: its spool, its rings
    for (NamedPerch& perch : followed_perches(home, query.id)) {
        Followed& spool = state->spools.emplace(perch.perch, Followed{perch.id, std::nullopt}).first->second;
        stamp(spool, spool_stamp(perch.perch));
        HistoryCursor cursor;
        const auto read = [&]() -> DbResult<std::vector<HistoryRow>> {
            if (with_past) return read_history_after(perch.perch, past, cursor);
            auto end = history_end(perch.perch);
            if (!end) return std::unexpected(end.error());
            cursor = std::move(*end);
            return std::vector<HistoryRow>{};
        };
        auto rows = read();
        if (!rows) {
            if (query.id) return fail(ErrorCode::Storage, "cannot read the spool of " + *query.id + ": " + rows.error().text());
            state->past.unreadable.push_back({perch.id, rows.error().text()});
            spool.said_unreadable = true;
            continue;
        }
        spool.cursor = std::move(cursor);
        std::vector<std::string> rings;
        for (const HistoryRow& row : *rows) rings.push_back(row.ring_id);
        histories.emplace_back(perch.id, entries_of(perch.id, std::move(*rows)));
        sources.emplace_back(&spool, std::move(rings));
    }
    // The newest so many over every agent: a question left out is no longer awaited, so that its
    // answer does not come alone.
    auto order = merge_order(histories);
    if (query.limit && *query.limit < order.size()) {
        const auto dropped = order.size() - *query.limit;
        for (std::size_t i = 0; i < dropped; ++i) {
            const auto& [agent, at] = order[i];
            const std::string& ring = sources[agent].second[at];
            if (!ring.empty()) std::erase(sources[agent].first->cursor->unanswered, ring);
        }
        order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    for (const auto& [agent, at] : order) state->past.entries.push_back(std::move(histories[agent].second[at]));
    return LogFollower(std::move(state));
}

LogOutcome LogFollower::take_past() {
    return std::exchange(state_->past, LogOutcome{});
}

LogOutcome LogFollower::next(const std::function<bool()>& should_stop) {
    State& state = *state_;
    // What changed since the last look is still to wake the wait; a look first for what is due.
    std::optional<std::set<std::filesystem::path>> where = std::set<std::filesystem::path>{};
    for (;;) {
        if (should_stop && should_stop()) return {};
        if (!state.watch) {
            // An owlery made since (the first agent of a new home): watched from now on, and every
            // spool looked at.
            if (auto watch = DirectoryWatch::open(state.home.owlery(), kOwleryLevels)) {
                state.watch.emplace(std::move(*watch));
                where.reset();
            }
        }
        LogOutcome news = state.look(where);
        if (!news.entries.empty() || !news.unreadable.empty()) return news;
        auto until = state.watch ? state.look_everywhere : Clock::now() + kLookAgainUnwatched;
        for (const auto& [perch, spool] : state.spools) {
            if (spool.read_again) until = std::min(until, *spool.read_again);
        }
        where.reset();  // unless told where, or only a spool's time to be read again came
        for (;;) {
            if (should_stop && should_stop()) return {};
            const auto now = Clock::now();
            if (now >= until) {
                if (state.watch && now < state.look_everywhere) where.emplace();
                break;
            }
            const auto slice = std::min(until, now + kStopLook);
            if (!state.watch) {
                std::this_thread::sleep_until(slice);
            } else if (state.watch->wait_until(slice)) {
                if (auto changed = state.watch->take_changed()) where.emplace(changed->begin(), changed->end());
                break;
            }
        }
    }
}

}  // namespace kiv
