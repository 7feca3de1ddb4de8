#pragma once

// Check lines as one text each ("status name: detail"), for whole-report comparisons.

#include <string>
#include <vector>

#include "kiv/outcomes.h"

namespace kiv::testing {

inline std::string line_text(const CheckLine& line) {
    return std::string(status_text(line.status)) + " " + line.name + ": " + line.detail;
}

inline std::vector<std::string> line_texts(const std::vector<CheckLine>& lines) {
    std::vector<std::string> texts;
    for (const CheckLine& line : lines) texts.push_back(line_text(line));
    return texts;
}

inline std::vector<std::string> line_texts(const DoctorOutcome& outcome) {
    std::vector<std::string> texts;
    for (const DoctorCheck& check : outcome.checks) texts.push_back(check.status + " " + check.name + ": " + check.detail);
    return texts;
}

}  // namespace kiv::testing
