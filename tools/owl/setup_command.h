#pragma once

// owl setup claude-code|codex: sets a project up so that its coding agent's sessions are agents. For
// Claude Code it adds the MCP server to the project's ".mcp.json" and the hooks to
// ".claude/settings.json"; for Codex the server to ".codex/config.toml" and the hooks to
// ".codex/hooks.json". It merges with what is there, keeping everything else, and says what it
// changed. A JSON file that is not an object is refused before anything is written.

#include <iosfwd>
#include <optional>
#include <string>

namespace kiv::owl_cli {

struct SetupArgs {
    std::string host;                // claude-code or codex
    std::optional<std::string> id;   // $OWL, else the project directory's name
    bool channel = false;            // the server pushes messages (Claude Code channels)
    bool print = false;              // print the files as they would be, write nothing
};

int setup_command(const SetupArgs& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
