#include "kiv/inbox.h"

#include "store/files.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "store/spool_claims.h"

namespace kiv {
namespace {

Result<std::filesystem::path> existing_perch(std::string_view id) {
    if (!is_single_path_component(id)) {
        return std::unexpected(Error{ErrorCode::InvalidInput,
                                          "invalid agent id: an id must be a single path component"});
    }
    auto perch = perch_path(id);
    if (!directory_exists(perch)) {
        return std::unexpected(Error{ErrorCode::NoPerch, "no perch named " + std::string(id)});
    }
    return perch;
}

}  // namespace

Result<std::vector<ReceivedMessage>> read_inbox(std::string_view id,
                                                std::optional<std::size_t> limit) {
    const auto perch = existing_perch(id);
    if (!perch) return std::unexpected(perch.error());
    const auto rows = pending_messages(*perch, limit);
    if (!rows) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot read the spool of " + std::string(id) +
                                                                             ": " + rows.error().text()});
    }
    std::vector<ReceivedMessage> messages;
    messages.reserve(rows->size());
    for (const SpoolMessage& row : *rows) {
        messages.push_back({row.id, row.from_id, row.body, MessageVia::Spool, row.created_at});
    }
    return messages;
}

Result<void> release_abandoned_claims(std::string_view id) {
    const auto perch = existing_perch(id);
    if (!perch) return std::unexpected(perch.error());
    if (auto released = release_stale_claims(*perch); !released) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot read the spool of " + std::string(id) +
                                                                             ": " + released.error().text()});
    }
    return {};
}

Result<bool> take_from_inbox(std::string_view id, std::int64_t message_id) {
    const auto claimed = claim_from_inbox(id, message_id);
    if (!claimed || !*claimed) return claimed;
    if (auto taken = finish_inbox_claim(id, message_id, true); !taken) return std::unexpected(taken.error());
    return true;
}

Result<bool> claim_from_inbox(std::string_view id, std::int64_t message_id) {
    const auto perch = existing_perch(id);
    if (!perch) return std::unexpected(perch.error());
    const auto claimed = claim_message(*perch, message_id);
    if (!claimed) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot take message " +
                                                                            std::to_string(message_id) + ": " +
                                                                            claimed.error().text()});
    }
    return *claimed;
}

Result<void> finish_inbox_claim(std::string_view id, std::int64_t message_id, bool shown) {
    const auto perch = existing_perch(id);
    if (!perch) return std::unexpected(perch.error());
    const auto ended = shown ? finish_claim(*perch, message_id) : release_claim(*perch, message_id, false);
    if (!ended) {
        return std::unexpected(Error{ErrorCode::Storage, "cannot mark message " +
                                                                            std::to_string(message_id) + " delivered: " +
                                                                            ended.error().text()});
    }
    return {};
}

}  // namespace kiv
