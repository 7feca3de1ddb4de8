#include "kiv/send.h"

#include <algorithm>
#include <string>
#include <vector>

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
    const auto delivered = deliver_message(target, from, checked->text);
    if (!delivered) return std::unexpected(delivered.error());
    // What happened to the message, not what the liveness test foretold: an agent may end between
    // the test and the delivery, and a live one may take its messages only from its spool.
    if (*delivered == Delivery::Tcp) return SendOutcome{std::string(target), SendStatus::Sent, false};
    return SendOutcome{std::string(target), SendStatus::Queued, true};
}

Result<GroupSendOutcome> send_to_group(std::optional<std::string_view> group, std::string_view from,
                                       std::string_view body) {
    if (auto refused = refused_message_input(from, body)) return fail(ErrorCode::InvalidInput, std::move(*refused));
    if (group) {
        if (auto problem = new_id_problem(*group)) {
            return fail(ErrorCode::InvalidInput, "invalid group name" + problem->substr(problem->find(' ', 8)));
        }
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
    for (const std::string& member : members) {
        auto sent = send_result(member, from, body);
        if (sent) {
            outcome.members.push_back({member, std::move(*sent), std::nullopt});
        } else {
            outcome.members.push_back({member, std::nullopt, std::move(sent.error().message)});
        }
    }
    return outcome;
}

}  // namespace kiv
