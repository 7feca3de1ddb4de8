#include "kiv/send.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "delivery/bridge_link.h"
#include "delivery/delivery.h"
#include "delivery/message_checks.h"
#include "kiv/ids.h"
#include "kiv/remote_target.h"
#include "platform/path_text.h"
#include "platform/random_bytes.h"
#include "store/info_file.h"
#include "store/perch_discovery.h"

namespace kiv {

Result<SentMessage> send_message(std::string_view target, std::string_view from, std::string_view body) {
    return send_message(environment_home(), target, from, body);
}

namespace {

// A new message id: 32 hex digits of the system's randomness, no two alike in any duplicate window.
Result<std::string> new_message_id() {
    auto id = random_hex(16);
    if (!id) return fail(ErrorCode::System, "cannot make a message id: " + id.error());
    return std::move(*id);
}

}  // namespace

Result<SentMessage> send_message(const Home& home, std::string_view target, std::string_view from, std::string_view body,
                                 std::optional<std::string_view> message_id) {
    if (message_id) {
        if (auto problem = message_id_problem(*message_id)) return fail(ErrorCode::InvalidInput, std::move(*problem));
    }
    std::optional<std::string> sent_id;
    const auto outcome = [&](SendStatus status, SendPath path) {
        return SentMessage{{std::string(target), status, status == SendStatus::Queued}, path, std::nullopt, sent_id};
    };
    auto checked = check_message(home, target, from, body);
    if (!checked) return std::unexpected(std::move(checked.error()));
    switch (checked->check) {
        case MessageCheck::NoPerch: return outcome(SendStatus::NoPerch, SendPath::None);
        case MessageCheck::EmptyMessage: return outcome(SendStatus::EmptyMessage, SendPath::None);
        case MessageCheck::Deliverable: break;
    }
    if (checked->remote) {
        if (message_id) {
            sent_id = std::string(*message_id);
        } else if (auto made = new_message_id()) {
            sent_id = std::move(*made);
        } else {
            return std::unexpected(std::move(made.error()));
        }
        const auto handed = hand_to_bridge(home, *checked->remote, from, checked->text, std::nullopt, *sent_id);
        if (!handed) return std::unexpected(handed.error());
        switch (handed->status) {
            case RemoteStatus::Sent: return outcome(SendStatus::Sent, SendPath::Bridge);
            case RemoteStatus::Queued: return outcome(SendStatus::Queued, SendPath::Bridge);
            case RemoteStatus::Waiting: return outcome(SendStatus::Queued, SendPath::BridgeWaiting);
            case RemoteStatus::AlreadyStored: return outcome(SendStatus::Queued, SendPath::BridgeAlreadyStored);
            case RemoteStatus::NoPerch: return outcome(SendStatus::NoPerch, SendPath::None);
            case RemoteStatus::NoHost: {
                SentMessage none = outcome(SendStatus::NoPerch, SendPath::None);
                none.joined_hosts = handed->joined;
                return none;
            }
            case RemoteStatus::Unconfirmed: return outcome(SendStatus::Unconfirmed, SendPath::Bridge);
        }
    }
    const auto delivered = deliver_message(home, checked->id, from, checked->text);
    if (!delivered) return std::unexpected(delivered.error());
    // The status follows the rule of liveness that senders and readers share, whichever way the
    // message went: a live agent may read only its spool (a session between its turns), or may have
    // been too busy to answer in time, and takes the message from there. An address that took the
    // message belongs to an agent that has it, whatever the look before found (it started since).
    switch (*delivered) {
        case Delivery::Tcp: return outcome(SendStatus::Sent, SendPath::Tcp);
        case Delivery::SpoolUntaken:
            return outcome(checked->live ? SendStatus::Sent : SendStatus::Queued, SendPath::SpoolUntaken);
        case Delivery::Spool: return outcome(checked->live ? SendStatus::Sent : SendStatus::Queued, SendPath::Spool);
    }
    return fail(ErrorCode::Internal, "message for " + std::string(target) + " went no known way");
}

Result<SendOutcome> send_result(std::string_view target, std::string_view from, std::string_view body) {
    return send_result(environment_home(), target, from, body);
}

Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view from, std::string_view body) {
    auto sent = send_message(home, target, from, body);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return std::move(sent->outcome);
}

std::string sent_message_text(const SentMessage& sent) {
    const std::string& target = sent.outcome.target;
    switch (sent.outcome.status) {
        case SendStatus::Sent:
            if (sent.path == SendPath::Spool) return "sent to " + target + " (into its spool)";
            if (sent.path == SendPath::SpoolUntaken) return "sent to " + target + " (into its spool: its listener did not answer)";
            return "sent to " + target;
        case SendStatus::Queued: {
            const auto remote = remote_target(target);
            const std::string host = remote ? remote->host : std::string("its machine");
            if (sent.path == SendPath::BridgeWaiting) return "queued for " + target + " (waiting in NATS for " + host + ")";
            if (sent.path == SendPath::BridgeAlreadyStored) {
                return "queued for " + target + " (stored in NATS already: a message of this id went to " + host +
                       " within the last " + std::to_string(BRIDGE_DUPLICATE_WINDOW.count()) + " minutes, and is kept once)";
            }
            return "queued for " + target + " (waiting in its spool)";
        }
        case SendStatus::NoPerch: {
            const auto remote = remote_target(target);
            if (!sent.joined_hosts || !remote) return "no perch named " + target;
            std::string joined;
            for (const std::string& host : *sent.joined_hosts) joined += (joined.empty() ? "" : ", ") + host;
            return "no machine named " + remote->host + " has joined; joined: " + (joined.empty() ? "none" : joined);
        }
        case SendStatus::EmptyMessage: return "message is empty";
        case SendStatus::Unconfirmed:
            return "may arrive at " + target + ": the NATS server did not confirm storing it (its message id: " +
                   sent.message_id.value_or("none") + "; sent again with that id within " +
                   std::to_string(BRIDGE_DUPLICATE_WINDOW.count()) + " minutes, it is stored once)";
    }
    return "";
}

namespace {

// How many members a fan-out sends to at once.
constexpr std::size_t kFanOutThreads = 8;

}  // namespace

Result<GroupSendOutcome> send_to_group(std::optional<std::string_view> group, std::string_view from, std::string_view body) {
    return send_to_group(environment_home(), group, from, body);
}

Result<GroupSendOutcome> send_to_group(const Home& home, std::optional<std::string_view> group, std::string_view from, std::string_view body) {
    if (auto refused = refused_message_input(from, body)) return fail(ErrorCode::InvalidInput, std::move(*refused));
    if (group) {
        if (auto problem = group_name_problem(*group)) return fail(ErrorCode::InvalidInput, std::move(*problem));
    }
    GroupSendOutcome outcome{group ? "@" + std::string(*group) : std::string("*"), {}};
    std::vector<std::string> members;
    for (const PerchDirs& perch : scan_perch_dirs(home)) {
        const auto id = path_to_utf8(perch.dir.filename());
        if (!id || *id == from || id->starts_with('.')) continue;
        const auto info = read_info_json(perch.dir);
        if (!info) continue;
        if (info->state == AgentState::Touch || info->state == AgentState::Spine || info->state == AgentState::Working) {
            continue;
        }
        if (group && std::ranges::find(info->groups, *group) == info->groups.end()) continue;
        members.push_back(*id);
    }
    std::ranges::sort(members);
    outcome.members.resize(members.size());
    // Several members at a time: each message is its own connection or its own spool's commit, and
    // a commit waits mostly on the disk.
    std::atomic<std::size_t> next{0};
    const auto deliver = [&] {
        for (std::size_t i = next++; i < members.size(); i = next++) {
            MemberOutcome& member = outcome.members[i];
            member.target = members[i];
            try {
                auto sent = send_message(home, members[i], from, body);
                if (sent) {
                    member.outcome = std::move(sent->outcome);
                    member.path = sent->path;
                } else {
                    member.error = std::move(sent.error().message);
                }
            } catch (const std::exception& failure) {  // a home that went away, memory
                member.error = "message for " + members[i] + " was not delivered or queued: " + failure.what();
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < std::min(members.size(), kFanOutThreads); ++i) helpers.emplace_back(deliver);
        deliver();
    }
    return outcome;
}

}  // namespace kiv
