#pragma once

// The edits owl setup makes to a project's files for a coding agent's host: only what is kiv's, in
// place. The kiv server entry keeps its command, environment and the arguments a user added; only
// the id arguments ("--id ID" or "--session BASE") are set. A hook is recognised by its words
// "owl hook EVENT" (owl under any path) and updated the same way, never added twice.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::owl_cli {

// Whom the server and the hooks act as: one exact id, or each session its own agent from a base id.
struct SetupIdentity {
    bool session = true;
    std::string value;

    std::vector<std::string> args() const { return {session ? "--session" : "--id", value}; }
    std::string words() const { return (session ? "--session " : "--id ") + value; }
};

// A program for a command line: quoted when it holds a space.
std::string command_word(std::string_view program);

// The kiv server's "args" with the id arguments set: any "--id X", "--session X" (or "--id=X",
// "--session=X") taken out and `identity`'s put right after "mcp"; "--channel" added when asked
// (never taken out). Args that are not a list of strings are written anew.
nlohmann::ordered_json server_args(const nlohmann::ordered_json& args, const SetupIdentity& identity, bool channel);

// A hook's command with the id arguments set, when it runs "owl hook EVENT"; absent for any other
// command. The rest of the command (the path to owl, other arguments) is kept as written.
std::optional<std::string> updated_hook_command(std::string_view command, std::string_view event,
                                                const SetupIdentity& identity);

// A TOML basic string: the text in double quotes, its quotes and backslashes escaped.
std::string toml_string(std::string_view text);
// A TOML array of the strings of a JSON list.
std::string toml_array(const nlohmann::ordered_json& strings);

// The kiv server in a Codex config.toml.
struct TomlServer {
    enum class Form { Absent, Table, Other } form = Form::Absent;  // Table: a [mcp_servers.kiv] table with one args line
    std::string text;  // the whole file, its args line set (Table), else as it was
};
TomlServer toml_with_server_args(std::string_view toml, const SetupIdentity& identity);

// Whether a TOML text defines the server kiv in any of TOML's ways: the table [mcp_servers.kiv] (or
// one below it), a key kiv in [mcp_servers], or the dotted key mcp_servers.kiv at the top. Lines
// inside multi-line strings are not looked at.
bool has_server_table(std::string_view toml);

// The lines of `after` against those of `before`, each prefixed with "  " (kept), "- " (taken out)
// or "+ " (added); empty when they are equal.
std::string line_difference(std::string_view before, std::string_view after);

}  // namespace kiv::owl_cli
