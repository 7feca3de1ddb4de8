#include "setup_command.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <ostream>
#include <vector>

#include "common/files.h"
#include "common/perch_path.h"
#include "human_output.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/path_text.h"

namespace kiv::owl_cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The server's name in ".mcp.json", which `--dangerously-load-development-channels server:kiv` names.
constexpr const char* kServerName = "kiv";

struct HookEntry {
    const char* host_event;
    const char* owl_event;
};
constexpr HookEntry kHooks[] = {{"SessionStart", "session-start"},
                                {"UserPromptSubmit", "user-prompt-submit"},
                                {"Stop", "stop"}};

// The project directory's name as an id: its letters, digits, ".", "_" and "-".
std::string id_from_directory(const fs::path& directory) {
    std::string id;
    for (const char c : path_to_utf8(directory.filename()).value_or("")) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (plain) id.push_back(c);
    }
    while (!id.empty() && (id.front() == '.' || id.front() == '-')) id.erase(0, 1);
    return id.substr(0, 64);
}

// A project file as an object: empty when it does not exist yet.
std::expected<Json, std::string> read_object(const fs::path& path, const std::string& name) {
    std::error_code missing;
    if (!fs::exists(path, missing)) return Json::object();
    const auto text = read_file(path);
    if (!text) return std::unexpected("cannot read " + name);
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(name + " is not a JSON object");
    return parsed;
}

// Adds the server; false when it was there as it is. An entry of the same name that differs is
// replaced.
std::expected<bool, std::string> add_server(Json& mcp, const std::string& id, bool channel) {
    if (!mcp.contains("mcpServers")) mcp["mcpServers"] = Json::object();
    Json& servers = mcp["mcpServers"];
    if (!servers.is_object()) return std::unexpected(std::string(".mcp.json: \"mcpServers\" is not an object"));
    Json args = Json::array({"mcp", "--id", id});
    if (channel) args.push_back("--channel");
    const Json entry{{"command", "owl"}, {"args", std::move(args)}};
    if (servers.contains(kServerName) && servers[kServerName] == entry) return false;
    servers[kServerName] = entry;
    return true;
}

// Adds each hook that is not there yet; returns the events it added.
std::expected<std::vector<std::string>, std::string> add_hooks(Json& settings, const std::string& id) {
    if (!settings.contains("hooks")) settings["hooks"] = Json::object();
    Json& hooks = settings["hooks"];
    if (!hooks.is_object()) return std::unexpected(std::string(".claude/settings.json: \"hooks\" is not an object"));
    std::vector<std::string> added;
    for (const HookEntry& hook : kHooks) {
        const std::string command = std::string("owl hook ") + hook.owl_event + " --id " + id;
        if (!hooks.contains(hook.host_event)) hooks[hook.host_event] = Json::array();
        Json& groups = hooks[hook.host_event];
        if (!groups.is_array()) {
            return std::unexpected(std::string(".claude/settings.json: \"hooks\".\"") + hook.host_event + "\" is not an array");
        }
        bool present = false;
        for (const Json& group : groups) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
            for (const Json& handler : group["hooks"]) {
                if (handler.is_object() && handler.value("command", Json()) == command) present = true;
            }
        }
        if (present) continue;
        groups.push_back({{"hooks", Json::array({{{"type", "command"}, {"command", command}}})}});
        added.emplace_back(hook.host_event);
    }
    return added;
}

std::string file_text(const Json& content) {
    return content.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

}  // namespace

int setup_command(const SetupArgs& args, std::ostream& out, std::ostream& err) {
    if (args.host != "claude-code") {
        err << "owl: setup knows claude-code; for other hosts docs/mcp.md shows the entry to add by hand\n";
        return EXIT_ERROR;
    }
    std::error_code failed;
    const fs::path project = fs::current_path(failed);
    if (failed) {
        err << "owl: cannot tell the current directory\n";
        return EXIT_ERROR;
    }
    std::string id = args.id.value_or(env_var("OWL").value_or(""));
    if (id.empty()) id = id_from_directory(project);
    if (const auto problem = new_id_problem(id)) {
        err << "owl: " << shown_safely(*problem) << "\n";
        return EXIT_ERROR;
    }

    const fs::path mcp_path = project / ".mcp.json";
    const fs::path settings_path = project / ".claude" / "settings.json";
    auto mcp = read_object(mcp_path, ".mcp.json");
    auto settings = read_object(settings_path, ".claude/settings.json");
    for (const auto* read : {&mcp, &settings}) {
        if (!*read) {
            err << "owl: " << read->error() << "; nothing was written\n";
            return EXIT_ERROR;
        }
    }
    const auto server_added = add_server(*mcp, id, args.channel);
    const auto hooks_added = add_hooks(*settings, id);
    if (!server_added || !hooks_added) {
        err << "owl: " << (!server_added ? server_added.error() : hooks_added.error()) << "; nothing was written\n";
        return EXIT_ERROR;
    }
    if (args.print) {
        out << "== .mcp.json\n" << file_text(*mcp) << "== .claude/settings.json\n" << file_text(*settings);
        return EXIT_DONE;
    }
    if (*server_added && !replace_file_content(mcp_path, file_text(*mcp))) {
        err << "owl: cannot write " << shown_safely(path_display(mcp_path)) << "\n";
        return EXIT_ERROR;
    }
    if (!hooks_added->empty()) {
        fs::create_directories(settings_path.parent_path(), failed);
        if (failed || !replace_file_content(settings_path, file_text(*settings))) {
            err << "owl: cannot write " << shown_safely(path_display(settings_path)) << "\n";
            return EXIT_ERROR;
        }
    }
    out << (*server_added ? "set the kiv server in .mcp.json: owl mcp --id " + id + (args.channel ? " --channel" : "")
                          : std::string(".mcp.json: the kiv server was there already"))
        << "\n";
    out << (hooks_added->empty() ? std::string(".claude/settings.json: the hooks were there already")
                                 : "added the hooks " + joined(*hooks_added) + " to .claude/settings.json")
        << "\n";
    if (args.channel) {
        out << "start the session with: claude --dangerously-load-development-channels server:" << kServerName << "\n";
    }
    return EXIT_DONE;
}

}  // namespace kiv::owl_cli
