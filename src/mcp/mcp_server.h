#pragma once

// kiv as a Model Context Protocol server: JSON-RPC 2.0 messages, one per line, answered with the
// tools send, ring, list, inbox, whoami, doctor and (when allowed) stop, and the agent's inbox as a
// resource a host can subscribe to. The server only turns messages into messages: reading standard
// input and writing standard output is its caller's (owl mcp).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The protocol versions spoken, the latest first: a client asking for one of them gets it, any
// other client gets the latest.
inline constexpr std::string_view MCP_PROTOCOL_VERSIONS[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The longest message taken; a longer line is answered with a parse error and skipped.
inline constexpr std::size_t MCP_MAX_MESSAGE = std::size_t{4} << 20;

// The deepest nesting of arrays and objects taken: far beyond any real message, and shallow enough
// that copying or freeing a parsed value (which recurses) never exhausts the stack.
inline constexpr std::size_t MCP_MAX_NESTING = 256;

struct McpOptions {
    std::string id;            // the agent's own id: sender of send and ring, owner of the inbox
    bool allow_stop = false;   // offers the stop tool, which ends processes
    bool allow_fix = false;    // lets the doctor repair
    std::string version;       // the server's version, as initialize reports it
    std::function<bool()> should_stop = nullptr;  // ends a ring's wait early (SIGTERM from the host, Ctrl+C)
};

class McpServer {
public:
    explicit McpServer(McpOptions options);

    // The messages to write in answer to one line of input (none for a notification).
    std::vector<std::string> handle(std::string_view line);

    // The answer to a line that was longer than MCP_MAX_MESSAGE.
    std::string too_long() const;

    // Notifications due now: "notifications/resources/updated" when a message has arrived in the
    // subscribed inbox since the last look. Called after each message and between them.
    std::vector<std::string> poll();

private:
    McpOptions options_;
    bool initialized_ = false;
    bool subscribed_ = false;
    std::optional<std::int64_t> last_seen_;  // the newest message id of the inbox at the last look
};

// The inbox resource of an agent: "kiv://inbox/" + id.
std::string inbox_uri(std::string_view id);

}  // namespace kiv
