#pragma once

// The records of a program that prints one JSON object a line (owl listen --json, owl log --json).

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kiv::testing {

// Each complete line parsed; a last line without its line feed is not a record yet.
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return lines;
}

}  // namespace kiv::testing
