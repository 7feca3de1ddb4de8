#include "owl/send.h"

#include <cstdint>
#include <limits>

#include "agent/frame.h"
#include "common/files.h"
#include "common/info_file.h"
#include "common/liveness.h"
#include "common/owlery.h"
#include "common/perch_path.h"
#include "common/registry.h"
#include "common/spool.h"
#include "kiv/ring.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/socket_address.h"
#include "platform/text.h"

namespace kiv {
namespace {

// Whether the agent whose info file this is acknowledges its frames.
bool acknowledges(const std::optional<InfoJson>& info) {
    return info && info->frame_ack == FRAME_ACK_VERSION;
}

// Where a ring's answer perch accepts its answer: its info file says so while the ring's process
// runs (one killed leaves the file, and its port may be another's by now). Such a perch has no
// registry row.
std::optional<std::string> answer_address(std::string_view target) {
    const auto info = read_info_json(flat_perch_path(target));
    if (!info || info->state != AgentState::Touch || !info->answer_address) return std::nullopt;
    if (recorded_process_alive(info) != true) return std::nullopt;
    return info->answer_address;
}

// Tries the target's address; true when the agent has the message: the whole frame was written
// and, from an agent that acknowledges, the acknowledgement came back.
bool deliver_over_tcp(const std::filesystem::path& owlery, std::string_view target, const std::string& frame) {
    // The info file is read only where it is needed: an agent rewrites it when it starts, and on
    // Windows a file cannot be replaced while it is open, even for reading.
    auto address_text = is_ring_reply_id(target) ? answer_address(target) : std::nullopt;
    if (!address_text) address_text = registry_address(owlery, target);
    if (!address_text) return false;
    const auto address = parse_socket_address(*address_text);
    if (!address) return false;  // a host name is never looked up; the row stays

    const auto deadline = std::chrono::steady_clock::now() + CONNECT_TIMEOUT;
    auto connection = connect_tcp(*address, CONNECT_TIMEOUT);
    if (!connection) {
        // Unreachable: the row is dropped only when its process is gone too.
        const auto pid = registry_pid(owlery, target);
        if (pid && !process_alive(*pid)) (void)remove_agent(owlery, target);  // best effort
        return false;
    }
    // The writes share the connect's limit from its start, so a receiver that accepts and never
    // reads holds send up for at most CONNECT_TIMEOUT.
    if (!connection->write_all(frame, deadline)) return false;
    if (!acknowledges(read_info_json(flat_perch_path(target)))) return true;  // an agent of another kind
    char answer = 0;
    const auto got = connection->read_some(std::span<char>(&answer, 1), std::chrono::steady_clock::now() + ACK_TIMEOUT);
    if (got && *got && **got == 1 && answer == FRAME_ACK) return true;
    // No acknowledgement: the reset tells the agent, should it get to the frame after all, that this
    // sender has given up and keeps the message in the spool instead.
    connection->reset();
    return false;
}

}  // namespace

std::optional<std::string> refused_message_input(std::string_view from, std::string_view body) {
    // A spool's text columns must hold UTF-8 for every consumer to read them, and the frame's first
    // line ends at the first line feed: a sender id holding one would smuggle in lines of its own.
    if (!is_valid_utf8(body)) return "message body is not valid UTF-8";
    if (!is_valid_utf8(from)) return "sender id is not valid UTF-8";
    if (from.find_first_of("\r\n") != std::string_view::npos) return "sender id must not hold a line break";
    // Receivers hand the sender id on to programs, in their environment among other places, where a
    // NUL would end it early or start a variable of its own.
    if (holds_control_character(from)) return "sender id must not hold a control character";
    return std::nullopt;
}

std::optional<std::string> message_frame(std::string_view from, std::string_view text) {
    std::string body;
    if (!from.empty()) {
        body = "__REPLY_TO__:";
        body.append(from);
        body.push_back('\n');
    }
    body.append(text);
    body.push_back('\n');
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame.append(body);
    return frame;
}

std::expected<Delivery, std::string> deliver_message(std::string_view target, std::string_view from,
                                                     std::string_view text) {
    const auto owlery = owlery_dir();
    // A text too long for the frame's length field is never truncated: it goes to the spool.
    if (const auto frame = message_frame(from, text); frame && deliver_over_tcp(owlery, target, *frame)) {
        return Delivery::Tcp;
    }
    const auto inserted = insert_message(perch_path(target), from, text);
    if (!inserted) {
        return std::unexpected("message for " + std::string(target) + " was not delivered or queued: " +
                               inserted.error().text());
    }
    return Delivery::Spool;
}

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body) {
    if (auto refused = refused_message_input(from, body)) return std::unexpected(std::move(*refused));
    const SendOutcome no_perch{std::string(target), SendStatus::NoPerch, false};
    if (!is_single_path_component(target)) return no_perch;

    // agent_online looks at the ready marker first.
    const std::filesystem::path perch = flat_perch_path(target);
    const bool live = agent_online(perch);
    if (!live && !path_exists(perch)) return no_perch;

    const std::string_view text = trim_white_space(body);
    if (text.empty()) return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};

    const auto delivered = deliver_message(target, from, text);
    if (!delivered) return std::unexpected(delivered.error());
    // What happened to the message, not what the liveness test foretold: an agent may end between
    // the test and the delivery, and a live one may take its messages only from its spool.
    if (*delivered == Delivery::Tcp) return SendOutcome{std::string(target), SendStatus::Sent, false};
    return SendOutcome{std::string(target), SendStatus::Queued, true};
}

}  // namespace kiv
