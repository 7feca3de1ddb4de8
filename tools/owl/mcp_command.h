#pragma once

// owl mcp: the MCP server over standard input and output, one JSON-RPC message per line. Nothing but
// protocol messages is ever written to standard output; diagnostics go to standard error.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kiv::owl_cli {

struct McpArgs {
    std::optional<std::string> id;  // $OWL when absent
    bool allow_stop = false;
    bool allow_fix = false;
    bool no_hold = false;
    bool channel = false;
    std::vector<std::string> allow_from;
};

// Holds the agent's perch (unless told not to, or no id is given) and serves until standard input
// closes or an interrupt comes (exit 0), or standard output cannot be written (exit 2). The perch
// is released on every one of these ways out. An agent already live elsewhere: exit 2 before
// anything is read.
int mcp_command(const McpArgs& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
