#include "delivery/delivery.h"

#include <cstdint>
#include <limits>

#include "delivery/frame.h"
#include "kiv/home.h"
#include "kiv/ids.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/socket_address.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "store/spool.h"

namespace kiv {
namespace {

// Whether the agent whose info file this is acknowledges its frames.
bool acknowledges(const std::optional<InfoJson>& info) {
    return info && info->frame_ack == FRAME_ACK_VERSION;
}

// Where a ring's answer perch accepts its answer: its info file says so while the ring's process
// runs (one killed leaves the file, and its port may be another's by now). Such a perch has no
// registry row.
std::optional<std::string> answer_address(const Home& home, std::string_view target) {
    const auto info = read_info_json(home.flat_perch(target));
    if (!info || info->state != AgentState::Touch || !info->answer_address) return std::nullopt;
    if (recorded_process_alive(info) != true) return std::nullopt;
    return info->answer_address;
}

// Tries the target's address: Tcp when the agent has the message (the whole frame was written and,
// from an agent that acknowledges, the acknowledgement came back), SpoolUntaken when the address did
// not take it, Spool when there is no address to try.
Delivery deliver_over_tcp(const Home& home, std::string_view target, const std::string& frame) {
    const std::filesystem::path owlery = home.owlery();
    // The info file is read only where it is needed: an agent rewrites it when it starts, and on
    // Windows a file cannot be replaced while it is open, even for reading.
    auto address_text = is_ring_reply_id(target) ? answer_address(home, target) : std::nullopt;
    if (!address_text) address_text = registry_address(owlery, target);
    if (!address_text) return Delivery::Spool;
    const auto address = parse_socket_address(*address_text);
    if (!address) return Delivery::SpoolUntaken;  // a host name is never looked up; the row stays

    const auto deadline = std::chrono::steady_clock::now() + home.limits.connect;
    auto connection = connect_tcp(*address, home.limits.connect);
    if (!connection) {
        // Unreachable: the row is dropped only when its process is gone too.
        const auto pid = registry_pid(owlery, target);
        if (pid && !process_alive(*pid)) (void)remove_agent(owlery, target);  // best effort
        return Delivery::SpoolUntaken;
    }
    // The writes share the connect's limit from its start, so a receiver that accepts and never
    // reads holds send up for at most the connect limit.
    if (!connection->write_all(frame, deadline)) return Delivery::SpoolUntaken;
    if (!acknowledges(read_info_json(home.flat_perch(target)))) return Delivery::Tcp;  // an agent of another kind
    char answer = 0;
    const auto got = connection->read_some(std::span<char>(&answer, 1), std::chrono::steady_clock::now() + home.limits.acknowledgement);
    if (got && *got && **got == 1 && answer == FRAME_ACK) return Delivery::Tcp;
    // No acknowledgement: the reset tells the agent, should it get to the frame after all, that this
    // sender has given up and keeps the message in the spool instead.
    connection->reset();
    return Delivery::SpoolUntaken;
}

}  // namespace

Result<Delivery> deliver_message(const Home& home, std::string_view target, std::string_view from,
                                 std::string_view text) {
    // A text too long for the frame's length field is never truncated: it goes to the spool.
    const auto frame = message_frame(from, text);
    const Delivery way = frame ? deliver_over_tcp(home, target, *frame) : Delivery::Spool;
    if (way == Delivery::Tcp) return way;
    const auto inserted = insert_message(home.perch(target), from, text, home.unix_now());
    if (!inserted) {
        return fail(ErrorCode::Storage, "message for " + std::string(target) + " was not delivered or queued: " +
                               inserted.error().text());
    }
    return way;
}

}  // namespace kiv
