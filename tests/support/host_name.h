#pragma once

// The machine's host name asked of the system directly, to compare with what the library finds.

#include <algorithm>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>

#include <climits>
#endif

namespace kiv::testing {

// Empty when the system gives none.
inline std::string system_host_name() {
#ifdef _WIN32
    // As Windows Sockets reports it (with the case the name was given); they must be started first.
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
    char buffer[256] = {};
    const bool found = ::gethostname(buffer, sizeof(buffer) - 1) == 0;
    ::WSACleanup();
    return found ? buffer : "";
#else
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return "";
    return buffer;
#endif
}

// Host names compare without regard to the case of their ASCII letters.
inline bool same_host_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace kiv::testing
