#include "kiv/remote_target.h"

#include <algorithm>

#include "kiv/ids.h"

namespace kiv {
namespace {

bool host_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_bridge_host_name(std::string_view name) {
    return !name.empty() && name.size() <= LONGEST_BRIDGE_HOST_NAME && std::ranges::all_of(name, host_name_character);
}

std::optional<std::string> message_id_problem(std::string_view id) {
    if (id.empty() || id.size() > LONGEST_MESSAGE_ID || !std::ranges::all_of(id, host_name_character)) {
        return "a message id is 1 to " + std::to_string(LONGEST_MESSAGE_ID) + " ASCII letters, digits, '-' and '_'";
    }
    return std::nullopt;
}

std::optional<RemoteTarget> remote_target(std::string_view target) {
    const std::size_t at = target.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view id = target.substr(0, at);
    const std::string_view host = target.substr(at + 1);
    if (!is_bridge_host_name(host) || !is_single_path_component(id)) return std::nullopt;
    return RemoteTarget{std::string(id), std::string(host)};
}

}  // namespace kiv
