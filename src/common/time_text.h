#pragma once

// Times as text in the form the files agents share use.

#include <chrono>
#include <string>

namespace kiv {

// The time in UTC to the second, as RFC 3339 writes it: "2026-12-16T02:25:07Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace kiv
