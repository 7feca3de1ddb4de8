/*
 * Edits hook command lines, server argument lists and TOML text so that they carry a given
 * identity, leaving the rest of the user's text as it stands. Small scanners split a command into
 * words or a TOML text into lines and remember byte offsets, so the editing functions can replace
 * one span and copy the remainder verbatim. server_args builds the argument list for both JSON and
 * TOML, and toml_with_server_args puts it into the server's table or reports a form it will not
 * touch. Nothing here reads or writes files; line_difference only renders two texts for display.
 */
#include "setup_edit.h"

#include <algorithm>
#include <cctype>

namespace kiv::owl_cli {
namespace {

using Json = nlohmann::ordered_json;

// One word of a command line, where it stands and what it says once its quotes are taken off.
struct Word {
    // Offsets into the original command, end exclusive and quotes included, so a kept word can be
    // copied back exactly as it was typed.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text = {};
};

// The words of a command line as a POSIX shell splits a simple command: spaces separate, quotes
// group (their content taken as it is).
std::vector<Word> command_words(std::string_view command) {
    std::vector<Word> words;
    std::size_t at = 0;
    while (at < command.size()) {
        while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
        if (at >= command.size()) break;
        Word word{.begin = at};
        // The open quote character, or 0 outside quotes. The other kind of quote is plain text
        // inside it, so "it's" reads as it's, and quoted parts join what touches them: a"b c"d is
        // the one word ab cd. An unclosed quote runs to the end of the command.
        char quote = 0;
        for (; at < command.size(); ++at) {
            const char c = command[at];
            if (quote != 0) {
                if (c == quote) quote = 0;
                else word.text.push_back(c);
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == ' ' || c == '\t') {
                break;
            } else {
                word.text.push_back(c);
            }
        }
        word.end = at;
        words.push_back(std::move(word));
    }
    return words;
}

// Whether a word names the owl program: its file name is owl or owl.exe, under any directory.
bool is_owl_program(std::string_view word) {
    const std::size_t slash = word.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? word : word.substr(slash + 1));
    // The comparison ignores case, so C:\Tools\OWL.EXE matches. The unsigned char parameter
    // matters because tolower is undefined for negative values other than EOF.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name == "owl" || name == "owl.exe";
}

// The words without the id arguments ("--id X", "--session X", "--id=X", "--session=X"); the
// positions of those kept.
std::vector<std::size_t> without_id_arguments(const std::vector<std::string>& words, std::size_t from) {
    // Words before `from` are neither examined nor returned. For "mcp", "--id", "x", "--channel"
    // from 0 the result is 0 and 3.
    std::vector<std::size_t> kept;
    for (std::size_t at = from; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (word == "--id" || word == "--session") {
            // Steps over the value as well; an option at the very end, with no value after it, is
            // simply dropped.
            ++at;
            continue;
        }
        if (word.starts_with("--id=") || word.starts_with("--session=")) continue;
        kept.push_back(at);
    }
    return kept;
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

// A TOML line as the server's scan sees it: the table it is in, and whether it is a header or a key.
struct TomlLine {
    std::size_t begin = 0;  // in the text
    std::size_t end = 0;    // its line feed, or the end of the text
    std::string table = {};  // the table the line is in ("" at the top), after the line for a header
    bool header = false;
    std::string key = {};    // the full dotted key of a key line, with its table
};

std::vector<TomlLine> toml_lines(std::string_view toml) {
    std::vector<TomlLine> lines;
    std::string table;
    // Carries over from line to line, so text inside a multi-line string is not taken for a header
    // or a key.
    bool in_long_string = false;
    // A UTF-8 byte order mark is skipped, or it would become part of the first line's key or hide
    // its header.
    std::size_t start = toml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (start < toml.size()) {
        std::size_t end = toml.find('\n', start);
        if (end == std::string_view::npos) end = toml.size();
        const std::string_view line = toml.substr(start, end - start);
        TomlLine scanned{.begin = start, .end = end};
        start = end + 1;
        // The state at the start of the line is what counts: a line that opens a long string still
        // has its key read, and the line that closes one does not.
        const bool inside_long_string = in_long_string;
        for (const std::string_view quotes : {std::string_view("\"\"\""), std::string_view("\'\'\'")}) {
            for (std::size_t at = line.find(quotes); at != std::string_view::npos; at = line.find(quotes, at + 3)) {
                // Each delimiter flips the state, so a string opened and closed on one line leaves
                // it unchanged.
                in_long_string = !in_long_string;
            }
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (inside_long_string || first == std::string_view::npos || line[first] == '#') {
            scanned.table = table;
            lines.push_back(std::move(scanned));
            continue;
        }
        if (line[first] == '[') {
            const bool array = line.substr(first).starts_with("[[");
            const std::size_t close = line.find(']', first);
            if (close != std::string_view::npos) {
                // Skips one or two brackets, then normalises: [mcp_servers."kiv"] and
                // [[mcp_servers.kiv]] both give mcp_servers.kiv. The name stays in force for the
                // lines that follow.
                table = bare_name(line.substr(first + (array ? 2 : 1), close - first - (array ? 2 : 1)));
                scanned.header = true;
            }
        } else if (const std::size_t equals = line.find('=', first); equals != std::string_view::npos) {
            const std::string key = bare_name(line.substr(first, equals - first));
            scanned.key = table.empty() ? key : table + "." + key;
        }
        scanned.table = table;
        lines.push_back(std::move(scanned));
    }
    return lines;
}

// The strings of a one-line TOML array ("[\"mcp\", 'x']"), or absent for anything else.
std::optional<std::vector<std::string>> toml_string_array(std::string_view value, std::size_t& end) {
    std::size_t at = value.find_first_not_of(" \t");
    if (at == std::string_view::npos || value[at] != '[') return std::nullopt;
    std::vector<std::string> strings;
    for (++at; at < value.size();) {
        const char c = value[at];
        if (c == ' ' || c == '\t' || c == ',') {
            ++at;
        } else if (c == ']') {
            // Set only on success, as the offset just past the bracket within `value`, so the
            // caller can keep whatever follows the array, such as a comment.
            end = at + 1;
            return strings;
        } else if (c == '\'') {
            const std::size_t close = value.find('\'', at + 1);
            if (close == std::string_view::npos) return std::nullopt;
            // Single-quoted TOML strings have no escapes, so the content is taken as it is.
            strings.emplace_back(value.substr(at + 1, close - at - 1));
            at = close + 1;
        } else if (c == '"') {
            std::string text;
            for (++at; at < value.size() && value[at] != '"'; ++at) {
                if (value[at] == '\\') {
                    // Only an escaped quote or backslash is understood. Any other escape gives up
                    // on the whole array, so that it is not rewritten with a changed meaning.
                    if (++at >= value.size() || (value[at] != '"' && value[at] != '\\')) return std::nullopt;
                }
                text.push_back(value[at]);
            }
            if (at >= value.size()) return std::nullopt;
            strings.push_back(std::move(text));
            ++at;
        } else {
            return std::nullopt;
        }
    }
    // The text ended before the closing bracket, as it does for an array spread over several
    // lines.
    return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // A final line feed ends the last line and does not start an empty one: "a\nb\n" gives a
        // and b, while "a\n\n" gives a and an empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace

std::string toml_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // A Windows path needs this: C:\owl is written as "C:\\owl".
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string toml_array(const Json& strings) {
    std::string text = "[";
    // A size above 1 means a string already follows the bracket, so the comma goes only between
    // elements. Each element must be a JSON string, or get throws.
    for (const Json& value : strings) text += (text.size() > 1 ? ", " : "") + toml_string(value.get<std::string>());
    return text + "]";
}

std::string command_word(std::string_view program) {
    if (program.find_first_of(" \t") == std::string_view::npos) return std::string(program);
    return "\"" + std::string(program) + "\"";
}

// Builds the server's arguments from those already there: old id arguments go, the identity's
// words come right after "mcp", and other words keep their order. From "mcp", "--id", "old", "-v"
// it makes "mcp", the identity's words, "-v".
Json server_args(const Json& args, const SetupIdentity& identity, bool channel) {
    std::vector<std::string> words;
    // Anything but an array made up of strings counts as no arguments, and the list is then built
    // from "mcp" alone. Callers pass a null Json for a new entry.
    const bool strings = args.is_array() && std::ranges::all_of(args, [](const Json& value) { return value.is_string(); });
    if (strings) {
        for (const Json& value : args) words.push_back(value.get<std::string>());
    }
    std::vector<std::string> kept;
    for (const std::size_t at : without_id_arguments(words, 0)) kept.push_back(words[at]);
    auto mcp = std::ranges::find(kept, "mcp");
    // The iterator is taken again from insert, because the insertion invalidates the old one and
    // the identity's words are placed relative to it.
    if (mcp == kept.end()) mcp = kept.insert(kept.begin(), "mcp");
    const auto ours = identity.args();
    kept.insert(mcp + 1, ours.begin(), ours.end());
    // Only ever adds the flag: a "--channel" already in the list stays even when `channel` is
    // false.
    if (channel && std::ranges::find(kept, "--channel") == kept.end()) kept.emplace_back("--channel");
    return Json(kept);
}

std::optional<std::string> updated_hook_command(std::string_view command, std::string_view event,
                                                const SetupIdentity& identity) {
    const std::vector<Word> words = command_words(command);
    // The program may stand at any position, so words before it, such as a wrapper, are allowed
    // and kept.
    for (std::size_t at = 0; at + 2 < words.size(); ++at) {
        if (!is_owl_program(words[at].text) || words[at + 1].text != "hook" || words[at + 2].text != event) continue;
        std::vector<std::string> texts;
        for (const Word& word : words) texts.push_back(word.text);
        // Everything through the event word is copied from the original, quotes and spacing
        // included. `"/my tools/owl" hook stop --id old -v` becomes `"/my tools/owl" hook stop`,
        // the identity's words, then `-v`.
        std::string updated(command.substr(0, words[at + 2].end));
        updated += " " + identity.words();
        for (const std::size_t kept : without_id_arguments(texts, at + 3)) {
            updated += " ";
            updated += command.substr(words[kept].begin, words[kept].end - words[kept].begin);
        }
        return updated;
    }
    return std::nullopt;
}

bool has_server_table(std::string_view toml) {
    return std::ranges::any_of(toml_lines(toml), [](const TomlLine& line) {
        const std::string& name = line.header ? line.table : line.key;
        // The trailing dot keeps a server named kiv2 from matching, while sub-tables and dotted
        // keys below kiv do.
        return name == "mcp_servers.kiv" || name.starts_with("mcp_servers.kiv.");
    });
}

TomlServer toml_with_server_args(std::string_view toml, const SetupIdentity& identity) {
    TomlServer result{.text = std::string(toml)};
    if (!has_server_table(toml)) return result;
    // Set up front so that each early return below reports Other with the text unchanged; only a
    // completed edit sets Table.
    result.form = TomlServer::Form::Other;
    const std::vector<TomlLine> lines = toml_lines(toml);
    const TomlLine* header = nullptr;
    const TomlLine* args = nullptr;
    for (const TomlLine& line : lines) {
        if (line.header && line.table == "mcp_servers.kiv") header = &line;
        if (!line.header && line.key == "mcp_servers.kiv.args" && line.table == "mcp_servers.kiv") args = &line;
        // Any other way of giving the server keys is left to the user.
        const bool names_server = line.key == "mcp_servers.kiv" || line.key.starts_with("mcp_servers.kiv.");
        // Covers a key such as kiv.args under [mcp_servers], or an inline table assigned to kiv
        // there.
        if (!line.header && names_server && line.table != "mcp_servers.kiv") return result;
        if (line.header && line.table.starts_with("mcp_servers.kiv.")) return result;
    }
    if (header == nullptr) return result;
    if (args == nullptr) {
        // A table without args: they go right below its header.
        const std::string added = "args = " + toml_array(server_args(Json(), identity, false)) + "\n";
        // A header on the last line without a line feed needs one first; otherwise end + 1 is the
        // start of the next line.
        if (header->end >= result.text.size()) {
            result.text += "\n" + added;
        } else {
            result.text.insert(header->end + 1, added);
        }
        result.form = TomlServer::Form::Table;
        return result;
    }
    const std::string_view line = toml.substr(args->begin, args->end - args->begin);
    // Always found, since toml_lines gives a key only to a line that has an equals sign.
    const std::size_t equals = line.find('=');
    std::size_t end = 0;
    const auto strings = toml_string_array(line.substr(equals + 1), end);
    if (!strings) return result;
    // The key with its indentation and the text after the bracket survive: a comment behind the
    // array is still there after the edit.
    const std::string updated = std::string(line.substr(0, equals + 1)) + " " +
                                toml_array(server_args(Json(*strings), identity, false)) +
                                std::string(line.substr(equals + 1 + end));
    result.text.replace(args->begin, args->end - args->begin, updated);
    result.form = TomlServer::Form::Table;
    return result;
}

std::string line_difference(std::string_view before, std::string_view after) {
    if (before == after) return "";
    const auto old_lines = split_lines(before);
    const auto new_lines = split_lines(after);
    const std::size_t n = old_lines.size();
    const std::size_t m = new_lines.size();
    // The longest common run of lines, from the ends (small files: a plain table).
    std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
    // common[i][j] counts the lines that old lines from i and new lines from j can share in the
    // same order. Each cell needs its right and lower neighbours, hence the backward loops; the
    // extra row and column of zeros stand for an exhausted side.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            common[i][j] = old_lines[i] == new_lines[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::string text;
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && old_lines[i] == new_lines[j]) {
            text += "  " + std::string(old_lines[i++]) + "\n";
            ++j;
        } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
            // A tie goes to the removal, so a replaced line shows its old form first: a, b against
            // a, c prints "  a", "- b", "+ c".
            text += "- " + std::string(old_lines[i++]) + "\n";
        } else {
            text += "+ " + std::string(new_lines[j++]) + "\n";
        }
    }
    return text;
}

}  // namespace kiv::owl_cli
