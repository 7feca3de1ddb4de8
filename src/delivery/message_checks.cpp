#include "delivery/message_checks.h"

#include "platform/text.h"
#include "store/files.h"
#include "store/liveness.h"
#include "store/perch_path.h"

namespace kiv {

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

Result<CheckedMessage> check_message(const Home& home, std::string_view target, std::string_view from,
                                     std::string_view body) {
    if (auto refused = refused_message_input(from, body)) return fail(ErrorCode::InvalidInput, std::move(*refused));
    CheckedMessage checked;
    if (!is_single_path_component(target)) return checked;
    checked.id = owlery_spelling(home, target);
    checked.perch = home.flat_perch(checked.id);
    // agent_online looks at the ready marker first.
    checked.live = agent_online(checked.perch);
    if (!checked.live && !path_exists(checked.perch)) {
        checked.remote = remote_target(target);
        if (!checked.remote) return checked;
    }
    checked.text = trim_white_space(body);
    checked.check = checked.text.empty() ? MessageCheck::EmptyMessage : MessageCheck::Deliverable;
    return checked;
}

}  // namespace kiv
