#include "kiv/send.h"

#include "delivery/delivery.h"
#include "delivery/message_checks.h"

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

}  // namespace kiv
