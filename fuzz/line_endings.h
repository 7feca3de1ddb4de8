#pragma once

// The same input with line feeds alone, then with every one written as carriage return and line feed:
// for the properties that a parser reads both alike.

#include <string>
#include <string_view>
#include <utility>

inline std::pair<std::string, std::string> lf_and_crlf(std::string_view text) {
    std::string lf;
    std::string crlf;
    for (const char c : text) {
        if (c == '\r') continue;
        lf += c;
        crlf += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
    }
    return {lf, crlf};
}
