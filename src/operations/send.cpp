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
#include "platform/path_text.h"
#include "store/info_file.h"
#include "store/perch_discovery.h"

namespace kiv {

Result<SendOutcome> send_result(std::string_view target, std::string_view from,
                                std::string_view body) {
    auto checked = check_message(target, from, body);
    if (!checked) return std::unexpected(std::move(checked.error()));
    switch (checked->check) {
        case MessageCheck::NoPerch: return SendOutcome{std::string(target), SendStatus::NoPerch, false};
        case MessageCheck::EmptyMessage: return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};
        case MessageCheck::Deliverable: break;
    }
    if (checked->remote) {
        const auto handed = hand_to_bridge(*checked->remote, from, checked->text);
        if (!handed) return std::unexpected(handed.error());
        switch (*handed) {
            case RemoteStatus::Sent: return SendOutcome{std::string(target), SendStatus::Sent, false};
            case RemoteStatus::Queued: return SendOutcome{std::string(target), SendStatus::Queued, true};
            case RemoteStatus::NoPerch: return SendOutcome{std::string(target), SendStatus::NoPerch, false};
        }
    }
    const auto delivered = deliver_message(target, from, checked->text);
    if (!delivered) return std::unexpected(delivered.error());
    // What happened to the message, not what the liveness test foretold: an agent may end between
    // the test and the delivery, and a live one may take its messages only from its spool.
    if (*delivered == Delivery::Tcp) return SendOutcome{std::string(target), SendStatus::Sent, false};
    return SendOutcome{std::string(target), SendStatus::Queued, true};
}

namespace {

// How many members a fan-out sends to at once.
constexpr std::size_t kFanOutThreads = 8;

}  // namespace

Result<GroupSendOutcome> send_to_group(std::optional<std::string_view> group, std::string_view from,
                                       std::string_view body) {
    if (auto refused = refused_message_input(from, body)) return fail(ErrorCode::InvalidInput, std::move(*refused));
    if (group) {
        if (auto problem = group_name_problem(*group)) return fail(ErrorCode::InvalidInput, std::move(*problem));
    }
    GroupSendOutcome outcome{group ? "@" + std::string(*group) : std::string("*"), {}};
    std::vector<std::string> members;
    for (const PerchDirs& perch : scan_perch_dirs()) {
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
                auto sent = send_result(members[i], from, body);
                if (sent) {
                    member.outcome = std::move(*sent);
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
