#include "delivery/bridge_link.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "kiv/home.h"
#include "kiv/send.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/socket_address.h"
#include "store/files.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// How long writing a request may take: a message of the longest a frame holds, over loopback.
constexpr std::chrono::seconds kRequestWriteTimeout{10};

const char* const kNoBridge = "no bridge runs for this home (start one with owl bridge --nats URL)";

// Sends one request and reads the line that answers it.
Result<std::string> ask_bridge(const Home& home, std::string_view line, std::string_view text) {
    const auto endpoint = running_bridge(home);
    if (!endpoint) return fail(ErrorCode::System, kNoBridge);
    const auto address = parse_socket_address(endpoint->address);
    if (!address) return fail(ErrorCode::System, kNoBridge);
    auto connection = connect_tcp(*address, home.limits.connect);
    if (!connection) return fail(ErrorCode::System, std::string(kNoBridge) + ": " + connection.error());
    const auto write_deadline = Clock::now() + kRequestWriteTimeout;
    if (auto written = connection->write_all(line, write_deadline); !written) {
        return fail(ErrorCode::System, "the bridge did not take the request: " + written.error());
    }
    if (auto written = connection->write_all(text, write_deadline); !written) {
        return fail(ErrorCode::System, "the bridge did not take the request: " + written.error());
    }
    std::string answer;
    std::array<char, 64 * 1024> buffer{};
    const auto deadline = Clock::now() + BRIDGE_ANSWER_TIMEOUT;
    while (true) {
        const auto got = connection->read_some(buffer, deadline);
        if (!got) return fail(ErrorCode::System, "the bridge's connection failed: " + got.error());
        if (!*got) return fail(ErrorCode::System, "the bridge did not answer in time");
        if (**got == 0) return fail(ErrorCode::System, "the bridge closed the connection without an answer");
        answer.append(buffer.data(), **got);
        if (const std::size_t end = answer.find('\n'); end != std::string::npos) {
            answer.resize(end);
            return answer;
        }
        if (answer.size() > BRIDGE_ANSWER_LIMIT) return fail(ErrorCode::System, "the bridge's answer is too long");
    }
}

}  // namespace

std::filesystem::path bridge_lock_path(const Home& home) {
    return home.root / "bridge" / "bridge.lock";  // made by the bridge that runs, never by a reader
}

std::string bridge_endpoint_text(const BridgeEndpoint& endpoint) {
    return nlohmann::ordered_json{{"pid", endpoint.pid}, {"host", endpoint.host}, {"address", endpoint.address}}.dump(
               -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
}

std::optional<BridgeEndpoint> running_bridge(const Home& home) {
    const auto text = read_file(bridge_lock_path(home));
    if (!text || text->empty()) return std::nullopt;
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto pid = value.find("pid");
    const auto host = value.find("host");
    const auto address = value.find("address");
    if (pid == value.end() || !pid->is_number_unsigned() || host == value.end() || !host->is_string() ||
        address == value.end() || !address->is_string()) {
        return std::nullopt;
    }
    BridgeEndpoint endpoint{pid->get<std::uint32_t>(), host->get<std::string>(), address->get<std::string>()};
    if (!process_alive(endpoint.pid)) return std::nullopt;
    return endpoint;
}

Result<RemoteAnswer> hand_to_bridge(const Home& home, const RemoteTarget& target, std::string_view from, std::string_view text,
                                    std::optional<std::string_view> caller, std::optional<std::string_view> message_id) {
    BridgeSendRequest request{target.id, target.host, std::string(from), std::nullopt, text.size()};
    if (caller) request.caller = std::string(*caller);
    if (message_id) request.id = std::string(*message_id);
    auto answer = ask_bridge(home, bridge_send_line(request), text);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The bridge's reason says what failed, never for whom: the target is named here, once.
    auto parsed = parse_bridge_answer(*answer);
    if (!parsed) {
        return fail(ErrorCode::System, "message for " + target.id + "@" + target.host + " was not sent: " + parsed.error());
    }
    return std::move(*parsed);
}

Result<std::vector<HostEntry>> bridge_hosts(const Home& home) {
    auto answer = ask_bridge(home, bridge_hosts_line(), {});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto hosts = parse_hosts_answer(*answer);
    if (!hosts) return fail(ErrorCode::System, "the bridge could not list the hosts: " + hosts.error());
    std::ranges::sort(*hosts, {}, &HostEntry::host);
    return std::move(*hosts);
}

}  // namespace kiv
