#pragma once

// The states an agent records in its info file, which decide whether list shows it and whether stop
// keeps its perch.

#include <array>
#include <optional>
#include <string_view>

namespace kiv {

enum class AgentState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// Every state, in the order above.
inline constexpr std::array<AgentState, 7> ALL_AGENT_STATES = {
    AgentState::Listener, AgentState::Capsule, AgentState::Live,    AgentState::Psyche,
    AgentState::Spine,    AgentState::Touch,   AgentState::Working};

// The lower-case name of a state, as the info file and list outcomes write it.
std::string_view state_name(AgentState state);
// The state of an exact, case-sensitive name; absent for any other text.
std::optional<AgentState> parse_state_name(std::string_view name);

}  // namespace kiv
