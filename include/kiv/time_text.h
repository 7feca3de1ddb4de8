#pragma once

// Times as text in the form the files agents share use.

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv {

// The time in UTC to the second, as RFC 3339 writes it: "2026-12-16T02:25:07Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The same for whole seconds since the Unix epoch, as the spools store them. A time outside the
// years 1 to 9999 (a spool written by another program may hold anything) has no such form: it is
// shown as its number of seconds.
std::string rfc3339_utc_seconds(std::int64_t unix_seconds);

}  // namespace kiv
