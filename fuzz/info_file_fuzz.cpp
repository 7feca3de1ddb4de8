// The agent info file reader on arbitrary bytes: a result or an error, never a crash. An accepted
// text is JSON to nlohmann/json too, with the same pid; and line ends do not matter: the text with
// every line feed written as carriage return and line feed reads the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/info_file.h"

namespace {

bool same_history(const kiv::ProjectHistoryEntry& a, const kiv::ProjectHistoryEntry& b) {
    return a.name == b.name && a.branch == b.branch && a.first_seen == b.first_seen && a.last_seen == b.last_seen;
}

bool same_info(const kiv::InfoJson& a, const kiv::InfoJson& b) {
    if (a.project_history.size() != b.project_history.size()) return false;
    for (std::size_t i = 0; i < a.project_history.size(); ++i) {
        if (!same_history(a.project_history[i], b.project_history[i])) return false;
    }
    return a.owl_id == b.owl_id && a.started == b.started && a.mode == b.mode && a.pid == b.pid &&
           a.session_id == b.session_id && a.state == b.state && a.parent_pid == b.parent_pid &&
           a.parent_id == b.parent_id && a.agent_id == b.agent_id && a.cwd == b.cwd;
}

// The pid as nlohmann/json reads it from the whole text equals the one the reader accepted.
bool same_pid_in_json(std::string_view text, const kiv::PidValue& pid) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    const auto value = json.find("pid");
    if (value == json.end()) return false;
    if (const auto* number = std::get_if<std::uint32_t>(&pid)) {
        return value->is_number_unsigned() && value->get<std::uint64_t>() == *number;
    }
    return value->is_string() && value->get_ref<const std::string&>() == std::get<std::string>(pid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto info = kiv::parse_info_json(text);
    if (info && info->project_history.size() > size) __builtin_trap();  // each entry takes bytes of its own

    std::string crlf;
    for (const char c : text) crlf += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
    const auto info_crlf = kiv::parse_info_json(crlf);
    if (info.has_value() != info_crlf.has_value()) __builtin_trap();
    if (info && !same_info(*info, *info_crlf)) __builtin_trap();

    if (info && !same_pid_in_json(text, info->pid)) __builtin_trap();
    return 0;
}
