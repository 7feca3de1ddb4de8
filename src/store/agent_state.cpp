#include "kiv/agent_state.h"

#include <array>
#include <cstddef>

namespace kiv {
namespace {

constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live", "psyche",
                                                         "spine", "touch", "working"};

}  // namespace

std::string_view state_name(AgentState state) {
    return kStateNames.at(static_cast<std::size_t>(state));
}

std::optional<AgentState> parse_state_name(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name) return static_cast<AgentState>(i);
    }
    return std::nullopt;
}

}  // namespace kiv
