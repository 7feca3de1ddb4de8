#pragma once

// owl mcp: the MCP server over standard input and output, one JSON-RPC message per line. Nothing but
// protocol messages is ever written to standard output; diagnostics go to standard error.

#include <iosfwd>
#include <optional>
#include <string>

namespace kiv::owl_cli {

struct McpArgs {
    std::optional<std::string> id;  // $OWL when absent
    bool allow_stop = false;
    bool allow_fix = false;
};

// Serves until standard input closes (exit 0) or standard output cannot be written (exit 2).
int mcp_command(const McpArgs& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
