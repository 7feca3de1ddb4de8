#include "mcp/mcp_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "common/files.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "mcp/mcp_tools.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The error codes of JSON-RPC 2.0, and the one MCP gives an unknown resource.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kResourceNotFound = -32002;

std::string text_of(const Ordered& message) {
    // Ill-formed UTF-8 from a caller is written as U+FFFD rather than failing the answer.
    return message.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

Ordered response(const Json& id, Ordered result) {
    return {{"jsonrpc", "2.0"}, {"id", Ordered(id)}, {"result", std::move(result)}};
}

Ordered error(const Json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", Ordered(id)}, {"error", {{"code", code}, {"message", message}}}};
}

// Whether the JSON text nests arrays and objects deeper than `limit`, looked at before it is parsed.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// JSON-RPC ids are strings, numbers or null.
// JSON-RPC allows a null id, but MCP does not: a request's answer must be told apart from the answer
// to a message that could not be read.
bool valid_id(const Json& id) {
    return id.is_string() || id.is_number();
}

// The newest message of the inbox's spool, or absent (no perch, no spool, no message).
std::optional<std::int64_t> newest_message(const std::string& id) {
    if (id.empty() || !is_single_path_component(id)) return std::nullopt;
    const auto perch = perch_path(id);
    if (!path_exists(perch / "spool.db")) return std::nullopt;
    const auto rows = newest_message_id(perch);
    return rows ? *rows : std::nullopt;
}

}  // namespace

std::string inbox_uri(std::string_view id) {
    return "kiv://inbox/" + std::string(id);
}

McpServer::McpServer(McpOptions options) : options_(std::move(options)) {}

std::string McpServer::too_long() const {
    return text_of(error(nullptr, kParseError,
                         "message longer than " + std::to_string(MCP_MAX_MESSAGE) + " bytes; it was skipped"));
}

std::vector<std::string> McpServer::handle(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return {};
    if (nests_deeper_than(line, MCP_MAX_NESTING)) {
        return {text_of(error(nullptr, kParseError, "nested deeper than " + std::to_string(MCP_MAX_NESTING) + " levels"))};
    }
    const Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) return {text_of(error(nullptr, kParseError, "parse error: not JSON"))};
    if (message.is_array()) {
        // A batch (spoken by 2025-03-26): one answer holding the answers to its requests.
        if (message.empty()) return {text_of(error(nullptr, kInvalidRequest, "empty batch"))};
        Ordered answers = Ordered::array();
        for (const Json& item : message) {
            if (item.is_array()) {  // a batch holds messages, never another batch
                answers.push_back(error(nullptr, kInvalidRequest, "a batch holds JSON objects"));
                continue;
            }
            for (std::string& answer : handle(item.dump())) answers.push_back(Ordered::parse(answer));
        }
        if (answers.empty()) return {};
        return {text_of(answers)};
    }
    if (!message.is_object()) return {text_of(error(nullptr, kInvalidRequest, "a message is a JSON object"))};

    const bool has_id = message.contains("id");
    const Json id = has_id && valid_id(message["id"]) ? message["id"] : Json(nullptr);
    if (has_id && !valid_id(message["id"])) {
        return {text_of(error(nullptr, kInvalidRequest, "an id is a string or a number"))};
    }
    if (!message.contains("method")) {
        if (message.contains("result") || message.contains("error")) return {};  // an answer; we ask nothing
        return {text_of(error(id, kInvalidRequest, "no method"))};
    }
    if (message.value("jsonrpc", Json()) != "2.0" || !message["method"].is_string()) {
        return has_id ? std::vector<std::string>{text_of(error(id, kInvalidRequest, "not a JSON-RPC 2.0 request"))}
                      : std::vector<std::string>{};
    }
    const std::string method = message["method"].get<std::string>();
    const Json params = message.contains("params") ? message["params"] : Json::object();

    if (!has_id) return {};  // a notification: never answered; "initialized" adds nothing to initialize
    if (!params.is_object()) return {text_of(error(id, kInvalidParams, "params must be an object"))};

    try {
        if (method == "initialize") {
            const std::string asked = params.value("protocolVersion", Json()).is_string()
                                          ? params["protocolVersion"].get<std::string>()
                                          : std::string();
            if (asked.empty()) return {text_of(error(id, kInvalidParams, "initialize needs a protocolVersion"))};
            const auto spoken = std::find(std::begin(MCP_PROTOCOL_VERSIONS), std::end(MCP_PROTOCOL_VERSIONS), asked);
            initialized_ = true;
            Ordered result;
            result["protocolVersion"] =
                spoken != std::end(MCP_PROTOCOL_VERSIONS) ? std::string(*spoken) : std::string(MCP_PROTOCOL_VERSIONS[0]);
            result["capabilities"] = {{"tools", {{"listChanged", false}}},
                                      {"resources", {{"subscribe", true}, {"listChanged", false}}}};
            result["serverInfo"] = {{"name", "owl"}, {"version", options_.version}};
            result["instructions"] =
                "Tools to message the other agents of this machine (send, ring), see them (list), read this agent's "
                "inbox and diagnose the installation. This agent is '" + options_.id + "'.";
            return {text_of(response(id, std::move(result)))};
        }
        if (method == "ping") return {text_of(response(id, Ordered::object()))};
        if (!initialized_) return {text_of(error(id, kInvalidRequest, "not initialized: send initialize first"))};

        if (method == "tools/list") return {text_of(response(id, {{"tools", mcp_tool_list(options_)}}))};
        if (method == "tools/call") {
            if (!params.value("name", Json()).is_string()) return {text_of(error(id, kInvalidParams, "tools/call needs a name"))};
            const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
            if (!arguments.is_object()) return {text_of(error(id, kInvalidParams, "arguments must be an object"))};
            auto result = call_mcp_tool(options_, params["name"].get<std::string>(), arguments);
            if (!result) return {text_of(error(id, kInvalidParams, result.error()))};
            return {text_of(response(id, std::move(*result)))};
        }
        if (method == "resources/list") {
            Ordered resource{{"uri", inbox_uri(options_.id)},
                             {"name", "inbox"},
                             {"title", "Inbox of " + options_.id},
                             {"description", "The messages waiting for this agent, oldest first (reading does not take them)"},
                             {"mimeType", "application/json"}};
            return {text_of(response(id, {{"resources", Ordered::array({resource})}}))};
        }
        if (method == "resources/templates/list") {
            return {text_of(response(id, {{"resourceTemplates", Ordered::array()}}))};
        }
        if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe") {
            if (!params.value("uri", Json()).is_string()) return {text_of(error(id, kInvalidParams, method + " needs a uri"))};
            const std::string uri = params["uri"].get<std::string>();
            if (uri != inbox_uri(options_.id)) return {text_of(error(id, kResourceNotFound, "no resource " + uri))};
            if (method == "resources/subscribe") {
                subscribed_ = true;
                last_seen_ = newest_message(options_.id);  // only what arrives from now on is news
                return {text_of(response(id, Ordered::object()))};
            }
            if (method == "resources/unsubscribe") {
                subscribed_ = false;
                return {text_of(response(id, Ordered::object()))};
            }
            const auto inbox = inbox_json(options_, true, std::nullopt);
            if (!inbox) return {text_of(error(id, kInternalError, inbox.error()))};
            Ordered content{{"uri", uri}, {"mimeType", "application/json"}, {"text", *inbox}};
            return {text_of(response(id, {{"contents", Ordered::array({content})}}))};
        }
        return {text_of(error(id, kMethodNotFound, "unknown method '" + method + "'"))};
    } catch (const std::exception& failure) {  // a FatalError of the home, or memory
        return {text_of(error(id, kInternalError, failure.what()))};
    }
}

std::vector<std::string> McpServer::poll() {
    if (!subscribed_) return {};
    const auto newest = newest_message(options_.id);
    if (!newest || (last_seen_ && *newest <= *last_seen_)) return {};
    last_seen_ = newest;
    const Ordered notification{{"jsonrpc", "2.0"},
                               {"method", "notifications/resources/updated"},
                               {"params", {{"uri", inbox_uri(options_.id)}}}};
    return {text_of(notification)};
}

}  // namespace kiv
