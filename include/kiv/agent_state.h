#pragma once

// The states an agent records in its info file, which decide whether list shows it and whether stop
// keeps its perch:
//
//   state      what it is                                     list                      stop
//   listener   an agent that receives (owl listen's default)  shown                     perch cleared
//   capsule    a listener in another role, treated alike      shown                     perch cleared
//   live       an agent a person or coding agent drives       shown, is_live true: the  perch cleared
//              (owl mcp, a session's hooks)                   only state --live-only
//                                                             keeps
//   psyche     an agent's second self ("ID-psyche")           with --include-psyches    perch cleared
//   spine      an agent's own supporting process              never                     perch cleared
//   touch      a short-lived perch: a ring's answer perch     never                     perch cleared
//   working    a temporary perch                              never                     perch removed
//
// A send to a group or to all (owl send @NAME, --all) leaves out spine, touch and working.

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
