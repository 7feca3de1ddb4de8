#pragma once

// The tools of the MCP server: their descriptions and schemas, and running one. Each result carries
// the outcome record as structured content and the same JSON as text; a failure of the library is a
// result with isError set and its message.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/mcp_server.h"

namespace kiv {

// The "tools" array of tools/list for these options (stop only when allowed).
nlohmann::ordered_json mcp_tool_list(const McpOptions& options);

// The result of tools/call; the error (invalid params: an unknown tool or arguments of the wrong
// type) becomes a JSON-RPC error.
std::expected<nlohmann::ordered_json, std::string> call_mcp_tool(const McpOptions& options, const std::string& name,
                                                                 const nlohmann::json& arguments);

// The inbox as a resource's content (peeked: nothing is marked delivered), or why it cannot be read.
std::expected<std::string, std::string> inbox_json(const McpOptions& options, bool peek,
                                                   std::optional<std::size_t> limit);

}  // namespace kiv
