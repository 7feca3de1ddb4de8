#pragma once

// kiv as a Model Context Protocol server: JSON-RPC 2.0 messages, one per line, answered with the
// tools send, ring, list, inbox, whoami, doctor and (when allowed) stop, and the agent's inbox as a
// resource a host can subscribe to. With a channel, messages that reach the agent are pushed into
// the session as notifications. The server only turns messages into messages: reading standard
// input, writing standard output and holding the perch are its caller's (owl mcp).
//
// A call that waits (a ring, an inbox told to wait) runs on a thread of its own and writes its
// answer when it has it, so that every other message is answered meanwhile; a cancellation from the
// host ends its wait, and then it is not answered at all. Everything else is answered in the order
// it came, before the next line is read.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

// The protocol versions spoken, the latest first: a client asking for one of them gets it, any
// other client gets the latest.
inline constexpr std::string_view MCP_PROTOCOL_VERSIONS[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The one version that has batches (arrays of messages).
inline constexpr std::string_view MCP_BATCH_VERSION = "2025-03-26";

// The longest message taken; a longer line is answered with a parse error (with its id, when the
// start of the line names one) and skipped.
inline constexpr std::size_t MCP_MAX_MESSAGE = std::size_t{4} << 20;

// How much of a line that is too long is kept to find its id in.
inline constexpr std::size_t MCP_KEPT_OF_A_LONG_LINE = 4096;

// The deepest nesting of arrays and objects taken: far beyond any real message, and shallow enough
// that copying or freeing a parsed value (which recurses) never exhausts the stack.
inline constexpr std::size_t MCP_MAX_NESTING = 256;

// The longest an inbox call may wait for a message, and a ring for its answer.
inline constexpr double MCP_LONGEST_WAIT_SECONDS = 600;

// The most of one message's body a model is shown, in the inbox tool and in a push: a longer one is
// shown cut, with its whole length, so that one long message never fills the model's context (the
// log tool shows all of it).
inline constexpr std::size_t MCP_LONGEST_SHOWN_BODY = 4000;

struct McpOptions {
    // The home every tool works in; absent: the environment's home, found again at each call.
    std::optional<Home> home = std::nullopt;
    std::string id;            // the agent's own id: sender of send and ring, owner of the inbox
    bool allow_stop = false;   // offers the stop tool, which ends processes
    bool allow_fix = false;    // lets the doctor repair
    bool holds_perch = false;  // this process holds the agent's perch: the agent is live while it runs
    bool channel = false;      // messages are pushed into the session (push())
    std::vector<std::string> allow_from = {};  // with a channel: only these senders' messages are pushed
    std::string version = {};  // the server's version, as initialize reports it
    std::function<bool()> should_stop = nullptr;  // the server is ending: every wait gives up
};

// The home a tool works in: the session's, or the environment's as it is at the call.
inline Home tool_home(const McpOptions& options) {
    return options.home ? *options.home : environment_home();
}

struct InboxArguments;  // mcp/mcp_tools.h

// Writes one message (without its line feed) and flushes it; true once it is written. Called from
// several threads: the writer keeps their messages apart.
using McpWrite = std::function<bool(std::string_view)>;

class McpServer {
public:
    McpServer(McpOptions options, McpWrite write);
    ~McpServer();  // finishes
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // Answers one line of input.
    void handle(std::string_view line);

    // Answers a line that was longer than MCP_MAX_MESSAGE; `start` is its beginning, where its id is
    // looked for.
    void too_long(std::string_view start);

    // A message may have arrived in the inbox: a subscribed host is told when there is a newer one
    // than it was last told of, and inbox calls that wait look again.
    void inbox_changed();

    // Whether a message from `from` is pushed (a channel, and the sender allowed) rather than left
    // in the inbox. An allowed id X admits X itself, X's rings (X-ring-PID-N) and both from another
    // machine (X@HOST, X-ring-PID-N@HOST).
    bool pushes(std::string_view from) const;

    // Pushes a message into the session as a channel notification, once the host has said it is
    // initialized. False when the server ends first or the notification could not be written: the
    // message is then not handed over.
    bool push(const ReceivedMessage& message);

    // Ends every call still waiting (their answers are not written) and waits for their threads.
    void finish();

private:
    struct Call;
    std::optional<nlohmann::ordered_json> answer(const nlohmann::json& message, bool in_batch);
    void notified(const std::string& method, const nlohmann::json& params);
    nlohmann::ordered_json initialize(const nlohmann::json& id, const nlohmann::json& params);
    // resources/read, subscribe and unsubscribe, of the one resource: the inbox.
    nlohmann::ordered_json answer_inbox_resource(const nlohmann::json& id, const std::string& method,
                                                 const nlohmann::json& params);
    std::optional<nlohmann::ordered_json> call_tool(const nlohmann::json& id, const nlohmann::json& params,
                                                    bool in_batch);
    void run_call(const std::shared_ptr<Call>& call, const std::string& name, const nlohmann::json& arguments);
    // The inbox call's answer; none when it was written already (it took messages) or the call ended.
    std::optional<nlohmann::ordered_json> wait_for_inbox(const Call& call, const InboxArguments& asked);
    bool ending(const Call* call) const;
    void reap();

    const McpOptions options_;
    const McpWrite write_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string version_;        // spoken since initialize; empty before
    bool client_ready_ = false;  // the host said "notifications/initialized"
    bool subscribed_ = false;
    std::optional<std::int64_t> last_told_;  // the newest message of the inbox the host was told of
    std::uint64_t inbox_generation_ = 0;     // counts inbox_changed()
    bool finishing_ = false;
    std::map<std::string, std::shared_ptr<Call>> calls_;  // waiting calls by their request id
    std::vector<std::thread> ended_threads_;               // of calls that have answered, to join
    // What the inbox calls of the batch being answered do once the batch is written (main thread).
    std::vector<std::function<void(bool written)>> batch_settles_;
};

// The inbox resource of an agent: "kiv://inbox/" + id.
std::string inbox_uri(std::string_view id);

}  // namespace kiv
