/*
 * Writes agents and hosts as compact JSON with keys in the order given here; both public texts
 * build their agent lists through host_agents_value.
 */
#include "bridge/bridge_hosts.h"

#include <nlohmann/json.hpp>

namespace kiv {

using OrderedJson = nlohmann::ordered_json;

OrderedJson host_agents_value(const std::vector<ListEntry>& agents) {
    OrderedJson list = OrderedJson::array();
    for (const ListEntry& agent : agents) {
        // An agent that cannot be rendered is left out, and the rest are still listed.
        if (const auto rendered = render_json(agent)) list.push_back(OrderedJson::parse(*rendered));
    }
    return list;
}

std::string presence_value(std::string_view home_mark, const std::vector<ListEntry>& agents) {
    return OrderedJson{{"home", std::string(home_mark)}, {"agents", host_agents_value(agents)}}.dump(
        -1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string bridge_hosts_answer(const std::vector<HostEntry>& hosts) {
    OrderedJson list = OrderedJson::array();
    for (const HostEntry& host : hosts) {
        list.push_back(OrderedJson{{"host", host.host}, {"seen", host.seen}, {"agents", host_agents_value(host.agents)}});
    }
    // Invalid UTF-8 is replaced, where dump would otherwise throw. Line feeds inside strings are
    // escaped, so the one added here is the only one.
    return OrderedJson{{"hosts", std::move(list)}}.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

}  // namespace kiv
