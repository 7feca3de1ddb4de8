/*
 * Finds the first variable a child's environment could not carry and says why.
 */
#include "platform/subprocess.h"

namespace kiv {

std::optional<std::string> refused_environment(const Subprocess::Environment& environment) {
    for (const auto& [name, value] : environment) {
        // The length 2 keeps NUL in the searched set; a plain literal would end before it.
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
            return "environment variable name \"" + name.substr(0, name.find('\0')) + "\" cannot be set";
        }
        if (value.find('\0') != std::string::npos) return "environment variable " + name + " would hold a NUL";
    }
    return std::nullopt;
}

}  // namespace kiv
