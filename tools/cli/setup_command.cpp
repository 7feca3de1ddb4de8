// owl setup claude-code|codex: sets a project up so that its coding agent's sessions are agents. For
// Claude Code it adds the MCP server to the project's ".mcp.json" and the hooks to
// ".claude/settings.json"; for Codex the server to ".codex/config.toml" and the hooks to
// ".codex/hooks.json". It merges with what is there, keeping everything else, and says what it
// changed. A JSON file that is not an object is refused before anything is written.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <ostream>
#include <vector>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/ids.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/path_text.h"
#include "platform/replace_file.h"

namespace kiv::owl_cli {
namespace {

struct SetupArgs {
    std::string host;                // claude-code or codex
    std::optional<std::string> id;   // $OWL, else the project directory's name
    bool channel = false;            // the server pushes messages (Claude Code channels)
    bool print = false;              // print the files as they would be, write nothing
};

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
        if (is_plain_id_character(c)) id.push_back(c);
    }
    while (!id.empty() && (id.front() == '.' || id.front() == '-')) id.erase(0, 1);
    return id.substr(0, MAX_NEW_ID);
}

// A project file as an object: empty when it does not exist yet.
std::expected<Json, std::string> read_object(const fs::path& path, const std::string& name) {
    std::error_code missing;
    if (!fs::exists(path, missing)) return Json::object();
    const auto text = read_regular_file(path);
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

// Adds each hook that is not there yet, and sets ours that name another id to this one; returns
// the events it changed. Claude Code's settings and
// Codex's hooks file hold hooks alike.
std::expected<std::vector<std::string>, std::string> add_hooks(Json& settings, const std::string& id,
                                                               const std::string& name) {
    if (!settings.contains("hooks")) settings["hooks"] = Json::object();
    Json& hooks = settings["hooks"];
    if (!hooks.is_object()) return std::unexpected(name + ": \"hooks\" is not an object");
    std::vector<std::string> added;
    for (const HookEntry& hook : kHooks) {
        const std::string command = std::string("owl hook ") + hook.owl_event + " --id " + id;
        if (!hooks.contains(hook.host_event)) hooks[hook.host_event] = Json::array();
        Json& groups = hooks[hook.host_event];
        if (!groups.is_array()) {
            return std::unexpected(name + ": \"hooks\".\"" + hook.host_event + "\" is not an array");
        }
        // Ours whatever id it names ("owl hook stop --id bob"): set to this id, never added twice.
        const std::string ours = std::string("owl hook ") + hook.owl_event;
        bool present = false;
        bool changed = false;
        for (Json& group : groups) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
            for (Json& handler : group["hooks"]) {
                if (!handler.is_object() || !handler.value("command", Json()).is_string()) continue;
                const std::string given = handler["command"].get<std::string>();
                if (given != ours && !given.starts_with(ours + " ")) continue;
                present = true;
                if (given != command) {
                    handler["command"] = command;
                    changed = true;
                }
            }
        }
        if (changed) added.emplace_back(hook.host_event);
        if (present) continue;
        groups.push_back({{"hooks", Json::array({{{"type", "command"}, {"command", command}}})}});
        added.emplace_back(hook.host_event);
    }
    return added;
}

// A TOML key or table name with its spaces and quotes taken out ("mcp_servers . \"kiv\"" is
// "mcp_servers.kiv").
std::string bare_name(std::string_view text) {
    std::string name;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '"' && c != '\'') name.push_back(c);
    }
    return name;
}

// Whether a TOML text defines the server kiv already, in any of TOML's ways: the table
// [mcp_servers.kiv] (or one below it), a key kiv in [mcp_servers], or the dotted key
// mcp_servers.kiv at the top. Lines inside multi-line strings are not looked at.
bool has_server_table(std::string_view toml) {
    if (toml.starts_with("\xEF\xBB\xBF")) toml.remove_prefix(3);
    std::string table;  // the table the line is in; "" at the top
    bool in_long_string = false;
    std::size_t start = 0;
    while (start < toml.size()) {
        std::size_t end = toml.find('\n', start);
        if (end == std::string_view::npos) end = toml.size();
        const std::string_view line = toml.substr(start, end - start);
        start = end + 1;
        const bool inside_long_string = in_long_string;
        for (const std::string_view quotes : {std::string_view("\"\"\""), std::string_view("\'\'\'")}) {
            for (std::size_t at = line.find(quotes); at != std::string_view::npos; at = line.find(quotes, at + 3)) {
                in_long_string = !in_long_string;
            }
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (inside_long_string || first == std::string_view::npos || line[first] == '#') continue;
        if (line[first] == '[') {
            const bool array = line.substr(first).starts_with("[[");
            const std::size_t close = line.find(']', first);
            if (close == std::string_view::npos) continue;
            table = bare_name(line.substr(first + (array ? 2 : 1), close - first - (array ? 2 : 1)));
            if (table == "mcp_servers.kiv" || table.starts_with("mcp_servers.kiv.")) return true;
            continue;
        }
        const std::size_t equals = line.find('=', first);
        if (equals == std::string_view::npos) continue;
        const std::string key = bare_name(line.substr(first, equals - first));
        const std::string full = table.empty() ? key : table + "." + key;
        if (full == "mcp_servers.kiv" || full.starts_with("mcp_servers.kiv.")) return true;
    }
    return false;
}

std::string server_table(const std::string& id) {
    return std::string("[mcp_servers.") + kServerName + "]\ncommand = \"owl\"\nargs = [\"mcp\", \"--id\", \"" + id + "\"]\n";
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

namespace {

std::expected<std::string, std::string> project_id(const SetupArgs& args, const fs::path& project) {
    std::string id = args.id.value_or(env_var("OWL").value_or(""));
    if (id.empty()) id = id_from_directory(project);
    if (const auto problem = new_id_problem(id)) return std::unexpected(*problem);
    return id;
}

bool write_file(const fs::path& path, const std::string& text, std::ostream& err) {
    std::error_code failed;
    fs::create_directories(path.parent_path(), failed);
    if (failed || !replace_file_content(path, text)) {
        err << "owl: cannot write " << shown_safely(path_display(path)) << "\n";
        return false;
    }
    return true;
}

int setup_claude_code(const SetupArgs& args, const fs::path& project, const std::string& id, std::ostream& out,
                      std::ostream& err) {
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
    const auto hooks_added = add_hooks(*settings, id, ".claude/settings.json");
    if (!server_added || !hooks_added) {
        err << "owl: " << (!server_added ? server_added.error() : hooks_added.error()) << "; nothing was written\n";
        return EXIT_ERROR;
    }
    if (args.print) {
        out << "== .mcp.json\n" << file_text(*mcp) << "== .claude/settings.json\n" << file_text(*settings);
        return EXIT_DONE;
    }
    if (*server_added && !write_file(mcp_path, file_text(*mcp), err)) return EXIT_ERROR;
    if (!hooks_added->empty() && !write_file(settings_path, file_text(*settings), err)) return EXIT_ERROR;
    out << (*server_added ? "set the kiv server in .mcp.json: owl mcp --id " + id + (args.channel ? " --channel" : "")
                          : std::string(".mcp.json: the kiv server was there already"))
        << "\n";
    out << (hooks_added->empty() ? std::string(".claude/settings.json: the hooks were there already")
                                 : "set the hooks " + joined(*hooks_added) + " in .claude/settings.json")
        << "\n";
    if (args.channel) {
        out << "start the session with: claude --dangerously-load-development-channels server:" << kServerName << "\n";
    }
    return EXIT_DONE;
}

// Codex reads a trusted project's ".codex/config.toml" and ".codex/hooks.json". The TOML file is
// only ever added to: a table appended at its end, never a line of it changed.
int setup_codex(const SetupArgs& args, const fs::path& project, const std::string& id, std::ostream& out,
                std::ostream& err) {
    if (args.channel) {
        err << "owl: Codex has no channels: leave out --channel\n";
        return EXIT_ERROR;
    }
    const fs::path config_path = project / ".codex" / "config.toml";
    const fs::path hooks_path = project / ".codex" / "hooks.json";
    std::error_code missing;
    std::string config;
    if (fs::exists(config_path, missing)) {
        const auto text = read_regular_file(config_path);
        if (!text) {
            err << "owl: cannot read .codex/config.toml; nothing was written\n";
            return EXIT_ERROR;
        }
        config = *text;
    }
    auto hooks = read_object(hooks_path, ".codex/hooks.json");
    if (!hooks) {
        err << "owl: " << hooks.error() << "; nothing was written\n";
        return EXIT_ERROR;
    }
    const auto hooks_added = add_hooks(*hooks, id, ".codex/hooks.json");
    if (!hooks_added) {
        err << "owl: " << hooks_added.error() << "; nothing was written\n";
        return EXIT_ERROR;
    }
    const bool server_added = !has_server_table(config);
    if (server_added) {
        // A blank line before the new table, after a last line that may lack its line feed.
        if (!config.empty()) config += config.ends_with('\n') ? "\n" : "\n\n";
        config += server_table(id);
    }
    if (args.print) {
        out << "== .codex/config.toml\n" << config << "== .codex/hooks.json\n" << file_text(*hooks);
        return EXIT_DONE;
    }
    if (server_added && !write_file(config_path, config, err)) return EXIT_ERROR;
    if (!hooks_added->empty() && !write_file(hooks_path, file_text(*hooks), err)) return EXIT_ERROR;
    if (server_added) {
        out << "added the kiv server to .codex/config.toml: owl mcp --id " << id << "\n";
    } else if (config.find("\"--id\", \"" + id + "\"") == std::string::npos) {
        out << ".codex/config.toml: a kiv server is there already, for another id or written by hand: left as it "
               "is (its args should be [\"mcp\", \"--id\", \"" << id << "\"])\n";
    } else {
        out << ".codex/config.toml: the kiv server was there already\n";
    }
    out << (hooks_added->empty() ? std::string(".codex/hooks.json: the hooks were there already")
                                 : "set the hooks " + joined(*hooks_added) + " in .codex/hooks.json")
        << "\n";
    out << "Codex uses a project's .codex files once the project is trusted, and runs its hooks once they are "
           "trusted in /hooks\n";
    return EXIT_DONE;
}

int setup_command(const SetupArgs& args, std::ostream& out, std::ostream& err) {
    if (args.host != "claude-code" && args.host != "codex") {
        err << "owl: setup knows claude-code and codex, not '" << shown_safely(args.host) << "'\n";
        return EXIT_ERROR;
    }
    std::error_code failed;
    const fs::path project = fs::current_path(failed);
    if (failed) {
        err << "owl: cannot tell the current directory\n";
        return EXIT_ERROR;
    }
    const auto id = project_id(args, project);
    if (!id) {
        err << "owl: " << shown_safely(id.error()) << "\n";
        return EXIT_ERROR;
    }
    return args.host == "codex" ? setup_codex(args, project, *id, out, err)
                                : setup_claude_code(args, project, *id, out, err);
}

}  // namespace

CommandHandler define_setup(CLI::App& command) {
    auto args = std::make_shared<SetupArgs>();
    command.add_option("HOST", args->host, "claude-code or codex")->required();
    command.add_option("--id", args->id, "The sessions' agent id (default: $OWL, else the directory's name)")
        ->option_text("ID");
    command.add_flag("--channel", args->channel, "Have the server push messages into the session (channels)");
    command.add_flag("--print", args->print, "Print the files as they would be; write nothing");
    command.footer(help_notes({"owl setup claude-code --id reviewer", "owl setup claude-code --print",
                               "owl setup codex --id reviewer"},
                              {{"0", "Set up (or already so)."},
                               {"2", "A usage error, or a project file that is not a JSON object (nothing "
                                     "written)."}},
                              {{"OWL", "The id when --id is not given."}}));
    return [args](const CommandIo& io) { return setup_command(*args, io.out, io.err); };
}

}  // namespace kiv::owl_cli
