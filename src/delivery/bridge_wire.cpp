#include "delivery/bridge_wire.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "kiv/remote_target.h"
#include "kiv/ids.h"
#include "platform/text.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string line_of(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// One JSON object from text written by another process: nothing on a syntax error, or when it is not
// an object.
std::optional<Json> object_of(std::string_view line) {
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<std::string> string_at(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string bridge_send_line(const BridgeSendRequest& request) {
    OrderedJson value = {{"op", "send"}, {"to", request.to}, {"host", request.host}, {"from", request.from}};
    if (request.caller) value["caller"] = *request.caller;
    if (request.id) value["id"] = *request.id;
    value["length"] = request.length;
    return line_of(value);
}

std::string bridge_hosts_line() {
    return line_of(OrderedJson{{"op", "hosts"}});
}

std::expected<BridgeRequestHead, std::string> parse_bridge_request(std::string_view line) {
    const auto value = object_of(line);
    if (!value) return std::unexpected("the request is no JSON object");
    const auto op = string_at(*value, "op");
    if (op == "hosts") return BridgeRequestHead{};
    if (op != "send") return std::unexpected("the request names no known operation");
    BridgeSendRequest request;
    const auto to = string_at(*value, "to");
    const auto host = string_at(*value, "host");
    const auto from = string_at(*value, "from");
    const auto length = value->find("length");
    if (!to || !host || !from || length == value->end() || !length->is_number_unsigned()) {
        return std::unexpected("the request lacks to, host, from or length");
    }
    if (!is_single_path_component(*to)) return std::unexpected("the target's id cannot name a perch");
    if (!is_bridge_host_name(*host)) return std::unexpected("the host is no bridge's name");
    if (!is_valid_utf8(*from) || holds_control_character(*from)) return std::unexpected("the sender's id holds control characters");
    request.to = *to;
    request.host = *host;
    request.from = *from;
    if (value->contains("caller")) {
        request.caller = string_at(*value, "caller");
        if (!request.caller || !is_valid_utf8(*request.caller) || holds_control_character(*request.caller)) {
            return std::unexpected("the asker's id is no plain text");
        }
    }
    if (value->contains("id")) {
        request.id = string_at(*value, "id");
        if (!request.id || message_id_problem(*request.id)) return std::unexpected("the message id is none of the rule's");
    }
    if (length->get<std::uint64_t>() > std::numeric_limits<std::size_t>::max()) return std::unexpected("the length is too large");
    request.length = static_cast<std::size_t>(length->get<std::uint64_t>());
    return BridgeRequestHead{std::move(request)};
}

std::string bridge_answer(const RemoteAnswer& answer) {
    switch (answer.status) {
        case RemoteStatus::Sent: return line_of(OrderedJson{{"status", "sent"}});
        case RemoteStatus::Queued: return line_of(OrderedJson{{"status", "queued"}});
        case RemoteStatus::Waiting: return line_of(OrderedJson{{"status", "queued"}, {"waiting", "nats"}});
        case RemoteStatus::AlreadyStored:
            return line_of(OrderedJson{{"status", "queued"}, {"waiting", "nats"}, {"duplicate", true}});
        case RemoteStatus::NoPerch: return line_of(OrderedJson{{"status", "no_perch"}});
        case RemoteStatus::NoHost: return line_of(OrderedJson{{"status", "no_perch"}, {"joined", answer.joined}});
        case RemoteStatus::Unconfirmed: return line_of(OrderedJson{{"status", "unconfirmed"}});
    }
    return line_of(OrderedJson{{"status", "unconfirmed"}});
}

std::string bridge_status_answer(RemoteStatus status) {
    return bridge_answer({status});
}

std::string bridge_error_answer(std::string_view problem) {
    return line_of(OrderedJson{{"error", std::string(problem)}});
}

std::expected<RemoteAnswer, std::string> parse_bridge_answer(std::string_view line) {
    const auto value = object_of(line);
    if (!value) return std::unexpected("the bridge's answer is no JSON object");
    if (const auto problem = string_at(*value, "error")) return std::unexpected(*problem);
    const auto status = string_at(*value, "status");
    if (status == "sent") return RemoteAnswer{RemoteStatus::Sent};
    if (status == "unconfirmed") return RemoteAnswer{RemoteStatus::Unconfirmed};
    if (status == "queued") {
        if (string_at(*value, "waiting") != "nats") return RemoteAnswer{RemoteStatus::Queued};
        const auto duplicate = value->find("duplicate");
        const bool dropped = duplicate != value->end() && duplicate->is_boolean() && duplicate->get<bool>();
        return RemoteAnswer{dropped ? RemoteStatus::AlreadyStored : RemoteStatus::Waiting};
    }
    if (status == "no_perch") {
        const auto joined = value->find("joined");
        if (joined == value->end() || !joined->is_array()) return RemoteAnswer{RemoteStatus::NoPerch};
        RemoteAnswer answer{RemoteStatus::NoHost};
        // Names that are no bridge's are left out: they are shown.
        for (const Json& host : *joined) {
            if (host.is_string() && is_bridge_host_name(host.get<std::string>())) answer.joined.push_back(host.get<std::string>());
        }
        std::ranges::sort(answer.joined);
        return answer;
    }
    return std::unexpected("the bridge's answer names no known status");
}

std::expected<RemoteStatus, std::string> parse_status_answer(std::string_view line) {
    auto answer = parse_bridge_answer(line);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return answer->status;
}

std::expected<std::vector<HostEntry>, std::string> parse_hosts_answer(std::string_view line) {
    const auto value = object_of(line);
    if (!value) return std::unexpected("the bridge's answer is no JSON object");
    if (const auto problem = string_at(*value, "error")) return std::unexpected(*problem);
    const auto list = value->find("hosts");
    if (list == value->end() || !list->is_array()) return std::unexpected("the bridge's answer holds no list of hosts");
    std::vector<HostEntry> hosts;
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        const auto host = string_at(item, "host");
        const auto seen = item.find("seen");
        const auto agents = item.find("agents");
        if (!host || seen == item.end() || !seen->is_number_integer() || agents == item.end()) continue;
        hosts.push_back({*host, seen->get<std::int64_t>(), read_host_agents(*agents).value_or(std::vector<ListEntry>{})});
    }
    return hosts;
}

namespace {

// Text another machine wrote, to be shown here: no control character (a terminal would act on it).
bool printable(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

std::optional<std::vector<ListEntry>> read_host_agents(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<ListEntry> agents;
    for (const Json& item : value) {
        // Written by another machine's bridge: an entry that is not as ours write it is left out.
        if (!item.is_object()) continue;
        const auto id = string_at(item, "id");
        const auto state = string_at(item, "state");
        const auto pending = item.find("pending");
        const auto online = item.find("online");
        const auto is_live = item.find("is_live");
        if (!id || !state || pending == item.end() || !pending->is_number_unsigned() || online == item.end() ||
            !online->is_boolean() || is_live == item.end() || !is_live->is_boolean()) {
            continue;
        }
        // An id as a perch of this machine could be named, and nothing a terminal would act on.
        if (!is_single_path_component(*id) || !printable(*id) || !printable(*state)) continue;
        ListEntry agent{*id, pending->get<std::uint64_t>(), *state, online->get<bool>(), is_live->get<bool>()};
        if (const auto groups = item.find("groups"); groups != item.end() && groups->is_array()) {
            for (const Json& group : *groups) {
                if (group.is_string() && !group_name_problem(group.get<std::string>())) agent.groups.push_back(group.get<std::string>());
            }
        }
        agents.push_back(std::move(agent));
    }
    return agents;
}

}  // namespace kiv
