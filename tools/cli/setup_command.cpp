// owl setup claude-code|codex: sets a project up so that each of its coding agent's sessions is an
// agent of its own. For Claude Code it sets the MCP server in the project's ".mcp.json" and the hooks
// in ".claude/settings.json"; for Codex the server in ".codex/config.toml" and the hooks in
// ".codex/hooks.json". It changes only what is kiv's (setup_edit.h), writes both files or neither,
// and says what it changed. A file it cannot read as it must be is refused before anything is
// written.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/ids.h"
#include "owl_cli.h"
#include "platform/file_access.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "setup_edit.h"

namespace kiv::owl_cli {
namespace {

struct SetupArgs {
    std::string host;                  // claude-code or codex
    std::optional<std::string> id;     // one exact id for every session
    std::optional<std::string> base;   // each session its own agent from this base (default: the directory's name)
    std::optional<std::string> command;  // the owl written into the files (default: this program's own name)
    bool channel = false;              // the server pushes messages (Claude Code channels)
    bool hooks_only = false;           // no MCP server: the hooks make each session an agent
    bool print = false;                // print what would change, write nothing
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

// A file of the project: as it is (absent: not there) and as setup leaves it.
struct ProjectFile {
    fs::path path;
    std::string name;  // as the messages say it
    std::optional<std::string> before = std::nullopt;
    std::string after = {};
    bool changed() const { return before != after; }
};

// The project directory's name as an id: its letters, digits, ".", "_" and "-".
std::string id_from_directory(const fs::path& directory) {
    std::string id;
    for (const char c : path_to_utf8(directory.filename()).value_or("")) {
        if (is_plain_id_character(c)) id.push_back(c);
    }
    while (!id.empty() && (id.front() == '.' || id.front() == '-')) id.erase(0, 1);
    return id.substr(0, MAX_NEW_ID - 3);  // room for the later sessions' "-N"
}

// Each file's text as it is (none when it does not exist yet); false, said on `err`, when one cannot
// be read.
bool read_project_files(std::initializer_list<ProjectFile*> files, std::ostream& err) {
    for (ProjectFile* file : files) {
        std::error_code missing;
        if (!fs::exists(file->path, missing)) continue;
        auto text = read_regular_file(file->path);
        if (!text) {
            err << "owl: cannot read " << file->name << "; nothing was written\n";
            return false;
        }
        file->before = std::move(*text);
    }
    return true;
}

std::expected<Json, std::string> as_object(const std::optional<std::string>& text, const std::string& name) {
    if (!text) return Json::object();
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(name + " is not a JSON object");
    return parsed;
}

std::string file_text(const Json& content) {
    return content.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : between) + word;
    return text;
}

// The kiv entry of ".mcp.json" set: an entry there keeps its command, environment and other
// arguments (its command changes only when --command is given); a new one runs `program`.
std::expected<void, std::string> set_server(Json& mcp, const SetupIdentity& identity, const SetupArgs& args,
                                            const std::string& program) {
    if (!mcp.contains("mcpServers")) mcp["mcpServers"] = Json::object();
    Json& servers = mcp["mcpServers"];
    if (!servers.is_object()) return std::unexpected(std::string(".mcp.json: \"mcpServers\" is not an object"));
    Json& entry = servers[kServerName];
    if (!entry.is_object()) entry = Json::object();
    if (args.command || !entry.value("command", Json()).is_string()) entry["command"] = program;
    entry["args"] = server_args(entry.value("args", Json()), identity, args.channel);
    return {};
}

// Sets each hook: one that runs `owl hook EVENT` (any path to owl) gets the id arguments, anything
// else in it kept; a missing one is added, running `program`.
std::expected<std::vector<std::string>, std::string> set_hooks(Json& settings, const SetupIdentity& identity,
                                                               const std::string& program, const std::string& name) {
    if (!settings.contains("hooks")) settings["hooks"] = Json::object();
    Json& hooks = settings["hooks"];
    if (!hooks.is_object()) return std::unexpected(name + ": \"hooks\" is not an object");
    std::vector<std::string> changed;
    for (const HookEntry& hook : kHooks) {
        if (!hooks.contains(hook.host_event)) hooks[hook.host_event] = Json::array();
        Json& groups = hooks[hook.host_event];
        if (!groups.is_array()) return std::unexpected(name + ": \"hooks\".\"" + hook.host_event + "\" is not an array");
        const Json before = groups;
        bool present = false;
        for (Json& group : groups) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
            for (Json& handler : group["hooks"]) {
                if (!handler.is_object() || !handler.value("command", Json()).is_string()) continue;
                if (auto updated = updated_hook_command(handler["command"].get<std::string>(), hook.owl_event, identity)) {
                    handler["command"] = std::move(*updated);
                    present = true;
                }
            }
        }
        if (!present) {
            const std::string command = command_word(program) + " hook " + hook.owl_event + " " + identity.words();
            groups.push_back({{"hooks", Json::array({{{"type", "command"}, {"command", command}}})}});
        }
        if (groups != before) changed.emplace_back(hook.host_event);
    }
    return changed;
}

// Writes every changed file or none: each to a temporary file beside it first, then each moved over
// its file; a move that fails puts the files moved before it back.
bool write_all(const std::vector<ProjectFile>& files, std::ostream& err) {
    std::vector<const ProjectFile*> changed;
    for (const ProjectFile& file : files) {
        if (file.changed()) changed.push_back(&file);
    }
    const auto temporary = [](const ProjectFile& file) {
        fs::path path = file.path;
        return path += ".owl-setup";
    };
    const auto remove_temporaries = [&] {
        for (const ProjectFile* file : changed) {
            std::error_code ignored;
            fs::remove(temporary(*file), ignored);
        }
    };
    for (const ProjectFile* file : changed) {
        std::error_code failed;
        fs::create_directories(file->path.parent_path(), failed);
        std::ofstream out(temporary(*file), std::ios::binary | std::ios::trunc);
        if (failed || !out || !out.write(file->after.data(), static_cast<std::streamsize>(file->after.size())) || !out.flush()) {
            out.close();
            remove_temporaries();
            err << "owl: cannot write " << shown_safely(file->name) << "; nothing was written\n";
            return false;
        }
    }
    for (std::size_t at = 0; at < changed.size(); ++at) {
        if (const std::error_code failed = replace_file(temporary(*changed[at]), changed[at]->path); !failed) continue;
        for (std::size_t back = 0; back < at; ++back) {
            const ProjectFile& moved = *changed[back];
            if (moved.before) {
                (void)replace_file_content(moved.path, *moved.before);
            } else {
                std::error_code ignored;
                fs::remove(moved.path, ignored);
            }
        }
        remove_temporaries();
        err << "owl: cannot write " << shown_safely(changed[at]->name) << "; nothing was written\n";
        return false;
    }
    return true;
}

// What --print shows: each file's lines as they would change.
void print_difference(const std::vector<ProjectFile>& files, std::ostream& out) {
    for (const ProjectFile& file : files) {
        out << "== " << file.name << (file.changed() ? "\n" + line_difference(file.before.value_or(""), file.after)
                                                     : std::string(": unchanged\n"));
    }
}

struct Project {
    fs::path directory;
    SetupIdentity identity;
    std::string program;  // the owl new entries run
};

std::string who(const SetupIdentity& identity) {
    if (!identity.session) return "every session is the agent " + identity.value;
    return "each session is an agent of its own: " + identity.value + " for the first, " + identity.value + "-2, " +
           identity.value + "-3... for the next";
}

int setup_claude_code(const SetupArgs& args, const Project& project, std::ostream& out, std::ostream& err) {
    ProjectFile mcp{project.directory / ".mcp.json", ".mcp.json"};
    ProjectFile settings{project.directory / ".claude" / "settings.json", ".claude/settings.json"};
    if (!read_project_files({&mcp, &settings}, err)) return EXIT_ERROR;
    auto mcp_json = as_object(mcp.before, mcp.name);
    auto settings_json = as_object(settings.before, settings.name);
    for (const auto* parsed : {&mcp_json, &settings_json}) {
        if (!*parsed) {
            err << "owl: " << parsed->error() << "; nothing was written\n";
            return EXIT_ERROR;
        }
    }
    // Hooks only: no server is added, but one there already is kept in step with the hooks.
    const bool with_server = !args.hooks_only || (mcp_json->contains("mcpServers") && (*mcp_json)["mcpServers"].is_object() &&
                                                  (*mcp_json)["mcpServers"].contains(kServerName));
    const Json mcp_before = *mcp_json;
    if (with_server) {
        if (auto set = set_server(*mcp_json, project.identity, args, project.program); !set) {
            err << "owl: " << set.error() << "; nothing was written\n";
            return EXIT_ERROR;
        }
    }
    const auto hooks = set_hooks(*settings_json, project.identity, project.program, settings.name);
    if (!hooks) {
        err << "owl: " << hooks.error() << "; nothing was written\n";
        return EXIT_ERROR;
    }
    // A file whose content stays the same keeps its text as it was written.
    mcp.after = mcp.before && *mcp_json == mcp_before ? *mcp.before : file_text(*mcp_json);
    settings.after = hooks->empty() && settings.before ? *settings.before : file_text(*settings_json);
    std::vector<ProjectFile> files;
    if (with_server) files.push_back(mcp);
    files.push_back(settings);
    if (args.print) {
        print_difference(files, out);
        return EXIT_DONE;
    }
    if (!write_all(files, err)) return EXIT_ERROR;
    if (with_server) {
        const Json& entry = (*mcp_json)["mcpServers"][kServerName];
        std::vector<std::string> words;
        for (const Json& word : entry["args"]) words.push_back(word.get<std::string>());
        out << (mcp.changed() ? "set the kiv server in .mcp.json: " + shown_safely(entry["command"].get<std::string>()) + " " +
                                    shown_safely(joined(words, " "))
                              : std::string(".mcp.json: the kiv server was there already"))
            << "\n";
    }
    out << (settings.changed() ? "set the hooks " + joined(*hooks, ", ") + " in .claude/settings.json"
                               : std::string(".claude/settings.json: the hooks were there already"))
        << "\n";
    out << who(project.identity) << "\n";
    if (args.channel) {
        out << "start the session with: claude --dangerously-load-development-channels server:" << kServerName << "\n";
    }
    return EXIT_DONE;
}

// Codex reads a trusted project's ".codex/config.toml" and ".codex/hooks.json". Of the TOML file
// only the kiv server's args line changes (or its table is appended); a server defined another way
// is the user's to change, and nothing is written then.
int setup_codex(const SetupArgs& args, const Project& project, std::ostream& out, std::ostream& err) {
    if (args.channel) {
        err << "owl: Codex has no channels: leave out --channel\n";
        return EXIT_ERROR;
    }
    ProjectFile config{project.directory / ".codex" / "config.toml", ".codex/config.toml"};
    ProjectFile hooks_file{project.directory / ".codex" / "hooks.json", ".codex/hooks.json"};
    if (!read_project_files({&config, &hooks_file}, err)) return EXIT_ERROR;
    auto hooks_json = as_object(hooks_file.before, hooks_file.name);
    if (!hooks_json) {
        err << "owl: " << hooks_json.error() << "; nothing was written\n";
        return EXIT_ERROR;
    }
    const auto hooks = set_hooks(*hooks_json, project.identity, project.program, hooks_file.name);
    if (!hooks) {
        err << "owl: " << hooks.error() << "; nothing was written\n";
        return EXIT_ERROR;
    }
    hooks_file.after = hooks->empty() && hooks_file.before ? *hooks_file.before : file_text(*hooks_json);
    const TomlServer server = toml_with_server_args(config.before.value_or(""), project.identity);
    config.after = server.text;
    if (server.form == TomlServer::Form::Other) {
        err << "owl: .codex/config.toml defines the kiv server in another form than one [mcp_servers.kiv] table with "
               "an args line; set its args to "
            << shown_safely(toml_array(server_args(Json(), project.identity, false))) << " by hand; nothing was written\n";
        return EXIT_ERROR;
    }
    const bool add_server = server.form == TomlServer::Form::Absent && !args.hooks_only;
    if (add_server) {
        // A blank line before the new table, after a last line that may lack its line feed.
        if (!config.after.empty()) config.after += config.after.ends_with('\n') ? "\n" : "\n\n";
        config.after += std::string("[mcp_servers.") + kServerName + "]\ncommand = " + toml_string(project.program) +
                        "\nargs = " + toml_array(server_args(Json(), project.identity, false)) + "\n";
    }
    std::vector<ProjectFile> files;
    if (config.before || add_server) files.push_back(config);
    files.push_back(hooks_file);
    if (args.print) {
        print_difference(files, out);
        return EXIT_DONE;
    }
    if (!write_all(files, err)) return EXIT_ERROR;
    if (add_server) {
        out << "added the kiv server to .codex/config.toml: " << shown_safely(project.program) << " "
            << shown_safely(joined(server_args(Json(), project.identity, false).get<std::vector<std::string>>(), " ")) << "\n";
    } else if (config.changed()) {
        out << "set the kiv server's args in .codex/config.toml: " << shown_safely(project.identity.words()) << "\n";
    } else if (server.form == TomlServer::Form::Table) {
        out << ".codex/config.toml: the kiv server was there already\n";
    }
    out << (hooks_file.changed() ? "set the hooks " + joined(*hooks, ", ") + " in .codex/hooks.json"
                                 : std::string(".codex/hooks.json: the hooks were there already"))
        << "\n";
    out << who(project.identity) << "\n";
    out << "Codex uses a project's .codex files once the project is trusted, and runs its hooks once they are "
           "trusted in /hooks\n";
    return EXIT_DONE;
}

int setup_command(const SetupArgs& args, std::ostream& out, std::ostream& err) {
    if (args.host != "claude-code" && args.host != "codex") {
        err << "owl: setup knows claude-code and codex, not '" << shown_safely(args.host) << "'\n";
        return EXIT_ERROR;
    }
    if (args.id && args.base) {
        err << "owl: --id gives every session one id, --base each its own: give one of them\n";
        return EXIT_ERROR;
    }
    if (args.hooks_only && args.channel) {
        err << "owl: --channel is the server's: leave out --hooks-only\n";
        return EXIT_ERROR;
    }
    Project project;
    std::error_code failed;
    project.directory = fs::current_path(failed);
    if (failed) {
        err << "owl: cannot tell the current directory\n";
        return EXIT_ERROR;
    }
    project.identity = args.id ? SetupIdentity{false, *args.id}
                               : SetupIdentity{true, args.base.value_or(id_from_directory(project.directory))};
    if (const auto problem = new_id_problem(project.identity.value)) {
        err << "owl: " << shown_safely(*problem) << "\n";
        return EXIT_ERROR;
    }
    if (args.command) {
        project.program = *args.command;
    } else {
        const auto own = own_program_path();
        project.program = own ? path_to_utf8(own->filename()).value_or("owl") : "owl";
    }
    return args.host == "codex" ? setup_codex(args, project, out, err) : setup_claude_code(args, project, out, err);
}

}  // namespace

CommandHandler define_setup(CLI::App& command) {
    auto args = std::make_shared<SetupArgs>();
    command.add_option("HOST", args->host, "claude-code or codex")->required();
    command.add_option("--base", args->base,
                       "Each session its own agent: BASE for the first, BASE-2, BASE-3... for the next (default: the "
                       "directory's name)")
        ->option_text("BASE");
    command.add_option("--id", args->id, "One id for every session instead (one session at a time)")->option_text("ID");
    command.add_flag("--hooks-only", args->hooks_only, "No MCP server: the hooks alone make each session an agent");
    command.add_flag("--channel", args->channel, "Have the server push messages into the session (channels)");
    command.add_option("--command", args->command, "The owl the files run (default: this program's own name)")
        ->option_text("PATH");
    command.add_flag("--print", args->print, "Print what would change; write nothing");
    command.footer(help_notes({"owl setup claude-code", "owl setup claude-code --hooks-only --print",
                               "owl setup codex --base reviewer"},
                              {{"0", "Set up (or already so)."},
                               {"2", "A usage error, or a project file that cannot be changed as it must be (nothing "
                                     "written)."}},
                              {}));
    return [args](const CommandIo& io) { return setup_command(*args, io.out, io.err); };
}

}  // namespace kiv::owl_cli
