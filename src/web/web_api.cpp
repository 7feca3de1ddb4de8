#include "web/web_api.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/list.h"
#include "kiv/log.h"
#include "kiv/outcomes.h"
#include "kiv/send.h"
#include "kiv/stop.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

std::string dumped(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The status of an operation's error: the request's fault, a thing not there, or ours.
int error_status(ErrorCode code) {
    switch (code) {
        case ErrorCode::InvalidInput: return 400;
        case ErrorCode::NoPerch: return 404;
        default: return 500;
    }
}

WebAnswer failed(const Error& error) {
    return error_answer(error_status(error.code), error.message);
}

// The records' own JSON, or the writer's error (which they give no cause for).
std::optional<std::string> rendered(const JsonText& text, WebAnswer& answer) {
    if (text) return *text;
    answer = failed(text.error());
    return std::nullopt;
}

// A body the page sends: one JSON object of strings. Anything nested is refused before it is parsed
// (nothing the page sends is), so that no depth of brackets costs the parser anything.
std::optional<Json> flat_object(std::string_view body, WebAnswer& answer) {
    bool in_string = false;
    int depth = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if ((c == '{' || c == '[') && ++depth > 1) {
            answer = error_answer(400, "the body must be one JSON object of strings");
            return std::nullopt;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        answer = error_answer(400, "the body must be one JSON object of strings");
        return std::nullopt;
    }
    return value;
}

// The string `key` of the object; absent when it has none. A key that is not a string is an error.
std::optional<std::string> text_field(const Json& object, const char* key, WebAnswer& answer, bool& bad) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        answer = error_answer(400, std::string("\"") + key + "\" must be a string");
        bad = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The query the page asks for: the log's filters as `owl log` takes them.
std::optional<LogQuery> log_query(const Home& home, const WebParameter& parameter, WebAnswer& answer) {
    LogQuery query{.id = parameter("id"), .from = parameter("from"), .grep = parameter("grep")};
    if (auto span = set_log_span(home, query, parameter("since"), parameter("until")); !span) {
        answer = failed(span.error());
        return std::nullopt;
    }
    return query;
}

std::optional<std::size_t> row_limit(const WebParameter& parameter, WebAnswer& answer) {
    const auto text = parameter("limit");
    if (!text) return WEB_LOG_DEFAULT_LIMIT;
    std::size_t limit = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
    if (error != std::errc() || end != text->data() + text->size() || limit == 0 || limit > WEB_LOG_MOST_ROWS) {
        answer = error_answer(400, "limit must be a number from 1 to " + std::to_string(WEB_LOG_MOST_ROWS));
        return std::nullopt;
    }
    return limit;
}

Json unreadable_array(const std::vector<UnreadableSpool>& unreadable) {
    Json array = Json::array();
    for (const UnreadableSpool& spool : unreadable) array.push_back({{"id", spool.id}, {"error", spool.error}});
    return array;
}

// How far back the newest messages are looked for first when the page asks for no span.
constexpr std::int64_t kFirstLook = 3600;

// The query's messages; the newest so many of every message (no span, no filter: the page as it opens)
// are looked for among the last hour's first, which in a busy home hold them all and are read at a
// fraction of the cost of the whole history (a thousand agents' hundred thousand messages), and in
// the whole history only when the hour holds fewer. A filter's few matches would be looked for twice.
Result<LogOutcome> newest_first_from_the_last_hour(const Home& home, const LogQuery& query) {
    if (query.since || query.until || query.from || query.grep || !query.limit) return log_result(home, query);
    LogQuery recent = query;
    recent.since = home.unix_now() - kFirstLook;
    auto outcome = log_result(home, recent);
    if (!outcome || outcome->entries.size() >= *query.limit) return outcome;
    return log_result(home, query);
}

}  // namespace

WebAnswer error_answer(int status, std::string_view message) {
    return {status, dumped(Json{{"error", std::string(message)}})};
}

WebAnswer agents_answer(const Home& home) {
    ListOutcome outcome = list_result(home, false, false, false);
    // The other machines' agents when a bridge runs for this home; without one there are none to show,
    // which is no error of the page's.
    auto hosts = list_hosts(home);
    if (hosts) outcome.hosts = std::move(*hosts);
    WebAnswer answer;
    const auto list = rendered(render_json(outcome), answer);
    if (!list) return answer;
    answer.json = "{\"now\":" + std::to_string(home.unix_now()) + ",\"bridge\":" + (hosts ? "true" : "false") +
                  ",\"agents\":" + *list + "}";
    return answer;
}

WebAnswer log_answer(const Home& home, const WebParameter& parameter) {
    WebAnswer answer;
    auto query = log_query(home, parameter, answer);
    if (!query) return answer;
    const auto limit = row_limit(parameter, answer);
    if (!limit) return answer;
    // One more than asked for, to tell the page whether there are more.
    query->limit = *limit + 1;
    auto outcome = newest_first_from_the_last_hour(home, *query);
    if (!outcome) return failed(outcome.error());
    const bool more = outcome->entries.size() > *limit;
    std::string entries = "[";
    for (std::size_t i = more ? 1 : 0; i < outcome->entries.size(); ++i) {
        const auto entry = rendered(render_json(outcome->entries[i]), answer);
        if (!entry) return answer;
        if (entries.size() > 1) entries += ',';
        entries += *entry;
    }
    entries += ']';
    answer.json = "{\"entries\":" + entries + ",\"more\":" + (more ? "true" : "false") +
                  ",\"unreadable\":" + dumped(unreadable_array(outcome->unreadable)) + "}";
    return answer;
}

WebAnswer traffic_answer(const Home& home, const WebParameter& parameter) {
    WebAnswer answer;
    auto query = log_query(home, parameter, answer);
    if (!query) return answer;
    query->id.reset();
    query->grep.reset();
    query->from.reset();
    // Who wrote to whom and when, without the texts: a long span is read a page at a time.
    struct Passage {
        std::int64_t time;
        std::string from;
        std::string to;
    };
    std::vector<Passage> entries;
    const auto unreadable = each_log_entry(home, *query, [&](const LogEntry& entry) {
        entries.push_back({entry.time, entry.from, entry.to});
        return true;
    });
    if (!unreadable) return failed(unreadable.error());

    const std::int64_t until = query->until.value_or(home.unix_now());
    std::int64_t since = query->since.value_or(until);
    for (const Passage& entry : entries) since = std::min(since, entry.time);
    const std::int64_t width = std::max<std::int64_t>(
        1, (until - since + static_cast<std::int64_t>(WEB_TIMELINE_BUCKETS)) / static_cast<std::int64_t>(WEB_TIMELINE_BUCKETS));

    struct Node {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
    };
    // Keyed by views of the passages' names, which stay where they are from here on.
    std::map<std::string_view, Node> nodes;
    std::map<std::pair<std::string_view, std::string_view>, std::uint64_t> edges;
    for (const Passage& entry : entries) {
        ++nodes[entry.from].sent;
        ++nodes[entry.to].received;
        ++edges[{entry.from, entry.to}];
    }
    std::vector<std::pair<std::string_view, Node>> busiest(nodes.begin(), nodes.end());
    std::ranges::stable_sort(busiest, [](const auto& a, const auto& b) {
        return a.second.sent + a.second.received > b.second.sent + b.second.received;
    });
    const std::size_t drawn = std::min(busiest.size(), WEB_TRAFFIC_MOST_NODES);
    std::map<std::string, std::size_t, std::less<>> drawn_index;
    Json node_array = Json::array();
    for (std::size_t i = 0; i < drawn; ++i) {
        drawn_index.emplace(busiest[i].first, i);
        node_array.push_back({{"id", busiest[i].first}, {"sent", busiest[i].second.sent}, {"received", busiest[i].second.received}});
    }
    Json edge_array = Json::array();
    std::uint64_t left_out_messages = 0;
    for (const auto& [pair, count] : edges) {
        if (drawn_index.contains(pair.first) && drawn_index.contains(pair.second)) {
            edge_array.push_back({{"from", pair.first}, {"to", pair.second}, {"count", count}});
        } else {
            left_out_messages += count;
        }
    }

    const std::size_t rows = std::min(busiest.size(), WEB_TIMELINE_MOST_ROWS);
    std::vector<std::vector<std::uint64_t>> counts(rows, std::vector<std::uint64_t>(WEB_TIMELINE_BUCKETS, 0));
    std::map<std::string, std::size_t, std::less<>> row_index;
    for (std::size_t i = 0; i < rows; ++i) row_index.emplace(busiest[i].first, i);
    for (const Passage& entry : entries) {
        const auto bucket = static_cast<std::size_t>(
            std::clamp<std::int64_t>((entry.time - since) / width, 0, static_cast<std::int64_t>(WEB_TIMELINE_BUCKETS) - 1));
        if (const auto row = row_index.find(entry.to); row != row_index.end()) ++counts[row->second][bucket];
        if (entry.from != entry.to) {
            if (const auto row = row_index.find(entry.from); row != row_index.end()) ++counts[row->second][bucket];
        }
    }
    Json timeline = Json::array();
    for (std::size_t i = 0; i < rows; ++i) timeline.push_back({{"id", busiest[i].first}, {"counts", counts[i]}});

    answer.json = dumped(Json{{"since", since},
                              {"until", until},
                              {"bucket_seconds", width},
                              {"messages", entries.size()},
                              {"nodes", std::move(node_array)},
                              {"edges", std::move(edge_array)},
                              {"agents", nodes.size()},
                              {"left_out_messages", left_out_messages},
                              {"timeline", std::move(timeline)},
                              {"unreadable", unreadable_array(*unreadable)}});
    return answer;
}

WebAnswer send_answer(const Home& home, std::string_view body) {
    WebAnswer answer;
    const auto request = flat_object(body, answer);
    if (!request) return answer;
    bool bad = false;
    const auto to = text_field(*request, "to", answer, bad);
    const auto from = text_field(*request, "from", answer, bad);
    const auto text = text_field(*request, "body", answer, bad);
    if (bad) return answer;
    if (!to || to->empty()) return error_answer(400, "say whom the message is for (\"to\")");
    const auto sent = send_message(home, *to, from.value_or(""), text.value_or(""));
    if (!sent) return failed(sent.error());
    const auto outcome = rendered(render_json(sent->outcome), answer);
    if (!outcome) return answer;
    answer.json = "{\"outcome\":" + *outcome + ",\"text\":" + dumped(Json(sent_message_text(*sent))) + "}";
    return answer;
}

WebAnswer stop_answer(const Home& home, std::string_view body) {
    WebAnswer answer;
    const auto request = flat_object(body, answer);
    if (!request) return answer;
    bool bad = false;
    const auto id = text_field(*request, "id", answer, bad);
    if (bad) return answer;
    if (!id || id->empty()) return error_answer(400, "say which agent to stop (\"id\")");
    const auto stopped = stop_result(home, *id, false);
    if (!stopped) return failed(stopped.error());
    const auto outcome = rendered(render_json(*stopped), answer);
    if (!outcome) return answer;
    answer.json = *outcome;
    return answer;
}

}  // namespace kiv
