#pragma once

// owl setup claude-code: sets a project up so that its Claude Code sessions are agents. It adds the
// MCP server to the project's ".mcp.json" and the hooks to ".claude/settings.json", merging with what
// is there and keeping everything else, and says what it changed. A file that is not a JSON object
// is refused before anything is written.

#include <iosfwd>
#include <optional>
#include <string>

namespace kiv::owl_cli {

struct SetupArgs {
    std::string host;                // claude-code
    std::optional<std::string> id;   // $OWL, else the project directory's name
    bool channel = false;            // the server pushes messages (Claude Code channels)
    bool print = false;              // print the files as they would be, write nothing
};

int setup_command(const SetupArgs& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
