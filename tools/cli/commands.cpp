#include "command.h"

#include <array>

namespace kiv::owl_cli {
namespace {

constexpr std::array kCommands{
    Command{"send", "Send a message to an agent, directly or into its spool", define_send},
    Command{"list", "List the agents, online and offline", define_list},
    Command{"stop", "Stop one agent, or all of them, and clear their perches", define_stop},
    Command{"doctor", "Diagnose the installation", define_doctor},
    Command{"listen", "Be the agent ID: hold its perch and take its messages until interrupted", define_listen},
    Command{"ring", "Ask an agent and wait for its answer", define_ring},
    Command{"inbox", "Show the messages waiting in an agent's spool", define_inbox},
    Command{"log", "Show what agents received, oldest first, filtered by agent, sender, time or text", define_log},
    Command{"whoami", "Show the agent named by $OWL and whether it is live", define_whoami},
    Command{"web", "Serve a page on 127.0.0.1 to watch the agents and their messages live, and to step in", define_web},
    Command{"mcp", "Serve kiv to a coding agent as an MCP server over standard input and output", define_mcp},
    Command{"hook", "Run as a coding agent's host hook: hand the agent its waiting messages (Claude Code's hooks)",
            define_hook},
    Command{"setup", "Set the current project up so that a coding agent's sessions are agents (claude-code, codex)",
            define_setup},
    Command{"bridge", "Join this machine's agents to other machines' through a NATS server",
            define_bridge},
    Command{"init", "Lay the home out: create the directories the doctor expects", define_init},
    Command{"retry", "Hand messages parked after failed hand-overs back to their agent", define_retry},
    Command{"forget", "Remove for good the perch of an agent that is not running", define_forget},
    Command{"help", "Show the help of a command, or of owl", define_help},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kiv::owl_cli
