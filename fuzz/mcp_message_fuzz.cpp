// The MCP server on arbitrary input lines: every answer is JSON-RPC 2.0 text, a request with a valid
// id gets exactly one answer carrying that id (a call that can wait, at most one), a notification gets
// none, and nothing crashes. The
// tools run against a home of the target's own, with no git on the search path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_server.h"
#include "platform/env.h"

namespace {

void use_scratch_home() {
    static const bool done = [] {
        const auto home = std::filesystem::temp_directory_path() / "kiv-fuzz-mcp-home";
        std::filesystem::create_directories(home / "owlery" / "me");
        kiv::set_env_var("KIV_HOME", home.string());
        kiv::set_env_var("PATH", std::string());
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    use_scratch_home();
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos) return 0;  // one line is one message
    std::vector<nlohmann::json> answers;
    std::mutex written;
    {
        kiv::McpServer server({.id = "me", .allow_stop = false, .allow_fix = false, .version = "fuzz"},
                              [&](std::string_view answer) {
                                  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
                                  if (parsed.is_discarded()) __builtin_trap();
                                  std::lock_guard lock(written);
                                  answers.push_back(parsed);
                                  return true;
                              });
        server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
        answers.clear();
        server.handle(line);
        server.inbox_changed();
        server.finish();  // a call still waiting ends unanswered
    }
    // A single request with a valid id is answered once, with that id; one that can wait (a ring, an
    // inbox call) at most once, since the end of the session cuts its wait short.
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_discarded() && message.is_object() && message.contains("id") && message.contains("method") &&
        (message["id"].is_string() || message["id"].is_number_integer())) {
        const auto params = message.value("params", nlohmann::json::object());
        const bool may_wait = message["method"] == "tools/call" && params.is_object() &&
                              (params.value("name", nlohmann::json()) == "ring" ||
                               params.value("name", nlohmann::json()) == "inbox");
        if (answers.size() > 1 || (answers.empty() && !may_wait)) __builtin_trap();
        if (!answers.empty() && answers[0]["id"] != message["id"]) __builtin_trap();
    }
    if (!message.is_discarded() && message.is_object() && !message.contains("id") && message.contains("method") &&
        message.value("jsonrpc", nlohmann::json()) == "2.0" && message["method"].is_string() && !answers.empty()) {
        __builtin_trap();  // a notification is never answered
    }
    return 0;
}
