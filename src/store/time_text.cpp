/*
 * Turns a point in time, or a count of Unix seconds, into UTC text such as 1970-01-01T00:00:00Z.
 * Both public functions hand whole seconds to one formatter.
 */
#include "kiv/time_text.h"

#include <cstdio>
#include <string>

namespace kiv {

namespace {

std::string format_utc(std::chrono::sys_seconds seconds) {
    using namespace std::chrono;
    // Floor rather than truncation, so -1 second falls on 1969-12-31 and leaves 86399 seconds,
    // shown as 23:59:59.
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    return format_utc(std::chrono::floor<std::chrono::seconds>(time));
}

std::string rfc3339_utc_seconds(std::int64_t unix_seconds) {
    // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
    constexpr std::int64_t kFirst = -62'135'596'800;
    constexpr std::int64_t kLast = 253'402'300'799;
    // The check keeps the year at four digits; one second past the end gives "253402300800 s after
    // 1970" instead of a date.
    if (unix_seconds < kFirst || unix_seconds > kLast) return std::to_string(unix_seconds) + " s after 1970";
    return format_utc(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
}

}  // namespace kiv
