#pragma once

// The tools of the MCP server: their descriptions and schemas, and running one. Each result carries
// the outcome record as structured content and the same JSON as text; a failure of the library is a
// result with isError set and its message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_server.h"

namespace kiv {

// The "tools" array of tools/list for these options (stop only when allowed).
nlohmann::ordered_json mcp_tool_list(const McpOptions& options);

// The result of a tool call, and what is to be done once it is known whether it was written.
struct ToolAnswer {
    nlohmann::ordered_json result;
    // An inbox call that takes messages has claimed them: they count as delivered only once the
    // answer showing them is written, and wait again otherwise.
    std::function<void(bool written)> settle = nullptr;
    std::size_t messages = 0;  // how many messages an inbox call shows
    bool failed = false;          // the result is a failure (isError)
    bool failed_for_now = false;  // a failure a later look may not meet: the spool was busy or unreadable
};

// The result of tools/call; the error (invalid params: an unknown tool, or arguments of the wrong
// type or missing where the input schema requires them) becomes a JSON-RPC error. An argument of the
// right type whose value the tool cannot take (a time that is none, a number out of range) is a
// result with isError instead, which the model reads and can put right. A ring gives up when
// `should_stop` says so.
std::expected<ToolAnswer, std::string> call_mcp_tool(const McpOptions& options, const std::string& name,
                                                     const nlohmann::json& arguments,
                                                     const std::function<bool()>& should_stop);

// Whether a call of the tool `name` with these arguments may wait for something (a ring for its
// answer, an inbox for a message): the server answers such a call from a thread of its own.
bool mcp_tool_waits(const std::string& name, const nlohmann::json& arguments);

// Arguments a tool cannot take, and whether it is for their value (a failed result) or not (a
// JSON-RPC error), as call_mcp_tool answers them.
struct ArgumentError {
    std::string message;
    bool of_value = false;
};

struct InboxArguments {
    bool peek = false;
    std::optional<std::size_t> limit;
    double wait_seconds = 0;  // with nothing waiting, how long to wait for a message
};
std::expected<InboxArguments, ArgumentError> inbox_arguments(const nlohmann::json& arguments);

// A message's body as a model is shown it: at most MCP_LONGEST_SHOWN_BODY bytes, never ending inside
// a character.
std::string_view shown_body(std::string_view body);

// One look at the inbox as the inbox tool answers it (nothing waited for).
ToolAnswer inbox_answer(const McpOptions& options, const InboxArguments& arguments);

// The inbox as a resource's content (peeked: nothing is marked delivered), or why it cannot be read.
std::expected<std::string, std::string> inbox_json(const McpOptions& options);

}  // namespace kiv
