#pragma once

// An MCP session over a stream of lines, one JSON-RPC message each: the server answering every
// request, the listener of the agent's perch pushing its messages while the session holds it, and,
// when it holds none, a look at the inbox's files so that the server still learns of messages queued
// for the agent. It runs until its input ends, the caller asks it to stop, or its output fails.

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/errors.h"
#include "kiv/listen.h"
#include "kiv/perch_hold.h"
#include "mcp/mcp_server.h"
#include "platform/output.h"

namespace kiv {

struct McpSessionOptions {
    // Its should_stop is the session's own; run_mcp_agent gives it the id of the perch it holds, and
    // says that it holds one.
    McpOptions server;
    // The agent's perch, held by the caller for the session's life, or none: its messages are
    // pushed as they come, and the session ends when it is told to stop.
    PerchHold* hold = nullptr;
    // For the held perch's listener (the history's retention, reports of losses and refused peers);
    // the session sets which messages it keeps for the inbox and how it learns of their arrival.
    ListenOptions listen;
    std::function<bool()> should_stop;  // the caller's (an interrupt)
    // Writes one line (with its line feed) of the session's output whole, or gives up when
    // `give_up` says so.
    std::function<OutputResult(std::string_view line, const std::function<bool()>& give_up)> write_line;
    // A problem of the session for the person who runs it (its agent's listener failed or ended).
    std::function<void(const std::string&)> report;
    // Called on the thread that reads the input once it has ended (it may still run when the session
    // has returned): over standard input, the host has ended or is ending and may never read again.
    std::function<void()> input_ended;
};

struct McpSessionEnd {
    std::optional<std::string> failed;  // what ended the session before its input did
    bool output_failed = false;         // the output could not be written
    bool told_to_stop = false;          // the held perch was told to stop
    std::string id;                     // the server's agent (as its owlery spells it, when held)
};

// Serves the session; returns once every call and the listener have ended (the hold is the
// caller's to release). Lines of the input longer than MCP_MAX_MESSAGE are answered as such. The
// input is read on a thread of its own, which a read that never returns keeps until the process ends.
McpSessionEnd run_mcp_session(const McpSessionOptions& options, std::istream& in);

// The perch an MCP server holds for its session's life, in hold's state and groups: the agent's own
// (hold's id) or, with a session_base, a coding-agent session's own, found or chosen from that base
// id (kiv/session.h).
struct McpPerch {
    HoldOptions hold;
    std::optional<std::string> session_base = {};
};

// Holds `perch` (when given), serves the session as run_mcp_session does as the agent of that
// perch, and releases the perch before it returns. Errors: the perch could not be held, or the
// session's host process (which names a session) could not be told; nothing is read then.
Result<McpSessionEnd> run_mcp_agent(McpSessionOptions options, const std::optional<McpPerch>& perch, std::istream& in);

}  // namespace kiv
