#pragma once

// What the web page's server answers, apart from HTTP: each of the page's requests as a function of
// the home and what the request says, with the library's operations behind it. Every answer is JSON,
// the records as their JSON forms are (kiv/outcomes.h); an error is {"error": "..."} with a status
// that says whose fault it was.
//
//   GET  /api/agents   list_result, every agent, with the machines of the bridges when one runs
//   GET  /api/log      log_result, with the log's filters: id, from, since, until, grep, limit
//   GET  /api/traffic  who sent how many to whom over a span (since, until), and when
//   POST /api/send     send_message: {"to", "from", "body"}
//   POST /api/stop     stop_result for one agent: {"id"}

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/home.h"

namespace kiv {

struct WebAnswer {
    int status = 200;
    std::string json;
};

// A query parameter of the request by name; absent when the request has none (or it is empty).
using WebParameter = std::function<std::optional<std::string>(std::string_view name)>;

// The history's rows given when the page asks for no limit, and the most it may ask for: beyond that
// a table is no longer read by a person, and the page stays quick at any size of history.
inline constexpr std::size_t WEB_LOG_DEFAULT_LIMIT = 200;
inline constexpr std::size_t WEB_LOG_MOST_ROWS = 5000;

// The most agents drawn in the picture of who talks to whom, and given a row of the timeline: the
// busiest; the rest are counted.
inline constexpr std::size_t WEB_TRAFFIC_MOST_NODES = 40;
inline constexpr std::size_t WEB_TIMELINE_MOST_ROWS = 24;
// How many stretches of time the timeline's span is cut into.
inline constexpr std::size_t WEB_TIMELINE_BUCKETS = 60;

WebAnswer agents_answer(const Home& home);
WebAnswer log_answer(const Home& home, const WebParameter& parameter);
WebAnswer traffic_answer(const Home& home, const WebParameter& parameter);
WebAnswer send_answer(const Home& home, std::string_view body);
WebAnswer stop_answer(const Home& home, std::string_view body);

// {"error": message}, with `status`.
WebAnswer error_answer(int status, std::string_view message);

}  // namespace kiv
