/*
 * Builds and reads the subjects and payloads that bridges exchange over NATS. A sender pairs
 * message_subject() with encode_bridge_message(), and the receiver hands both back to
 * decode_bridge_message_view(), which takes the origin from the subject first and then holds the
 * names in the head to it. Receipts travel the other way on receipt_subject(), and
 * is_receipt_subject() checks such a subject by rebuilding its fixed part. The functions share no
 * state and report bad input through their return values.
 */
#include "bridge/bridge_message.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "kiv/remote_target.h"
#include "kiv/ids.h"
#include "kiv/listen.h"
#include "platform/text.h"

namespace kiv {
namespace {

constexpr std::string_view kReceiptPrefix = "kiv.receipt.";
constexpr std::size_t kLongestSubject = 256;

// A sender as a bridge names it: plain text, ending in "@" and a bridge's name; the part before
// is empty for a sender that gave no id.
bool is_sender_from_a_machine(std::string_view from) {
    if (!is_valid_utf8(from) || holds_control_character(from)) return false;
    return remote_target(from).has_value() || (from.starts_with('@') && is_bridge_host_name(from.substr(1)));
}

std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    // A missing key and a value of another type both come back absent, so a caller that must tell
    // them apart has to ask the object itself, as the decoder does for "caller".
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string message_subject(std::string_view host, std::string_view origin) {
    return "kiv.msg." + std::string(host) + "." + std::string(origin);
}

std::string messages_for(std::string_view host) {
    // "*" stands for exactly one subject token, here the origin.
    return "kiv.msg." + std::string(host) + ".*";
}

std::optional<std::string> subject_origin(std::string_view subject) {
    constexpr std::string_view kPrefix = "kiv.msg.";
    if (!subject.starts_with(kPrefix)) return std::nullopt;
    const std::string_view hosts = subject.substr(kPrefix.size());
    // Splits at the first dot: "kiv.msg.a.b" leaves "a.b", giving host "a" and origin "b". Any
    // further dot falls into the origin and is left to is_bridge_host_name() to judge.
    const std::size_t dot = hosts.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view origin = hosts.substr(dot + 1);
    if (!is_bridge_host_name(hosts.substr(0, dot)) || !is_bridge_host_name(origin)) return std::nullopt;
    return std::string(origin);
}

std::string receipt_subject(std::string_view waiting, std::string_view answering, std::string_view token) {
    return std::string(kReceiptPrefix) + std::string(waiting) + "." + std::string(answering) + "." + std::string(token);
}

std::string receipts_for(std::string_view waiting) {
    // ">" matches one or more tokens, which it must here, since both the answering host and the
    // token follow.
    return std::string(kReceiptPrefix) + std::string(waiting) + ".>";
}

bool is_receipt_subject(std::string_view subject, std::string_view origin, std::string_view answering) {
    // The empty token leaves a prefix ending in a dot, such as "kiv.receipt.a.b.", so a receipt
    // for host "b2" does not match that of "b".
    const std::string pair = receipt_subject(origin, answering, "");
    if (subject.size() > kLongestSubject || !subject.starts_with(pair)) return false;
    return is_bridge_host_name(subject.substr(pair.size()));
}

std::string encode_bridge_message(const BridgeMessage& message) {
    nlohmann::ordered_json head = {{"to", message.to}, {"from", message.from}};
    if (message.caller) head["caller"] = *message.caller;
    // JSON escapes line feeds inside strings and this dump adds none, so the first line feed in
    // the payload ends the head. The replace handler substitutes invalid UTF-8 in the head where
    // the default would throw. The text follows raw, unescaped.
    return head.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n" + message.text;
}

std::expected<BridgeMessageView, std::string> decode_bridge_message_view(std::string_view subject, std::string_view payload) {
    const auto origin = subject_origin(subject);
    if (!origin) return std::unexpected("the subject names no machine it came from");
    const std::size_t end = payload.find('\n');
    if (end == std::string_view::npos || end > BRIDGE_HEAD_LIMIT) return std::unexpected("no head line");
    // With exceptions turned off, a syntax error yields a discarded value, tested next.
    const auto head = nlohmann::json::parse(payload.substr(0, end), nullptr, false);
    if (head.is_discarded() || !head.is_object()) return std::unexpected("the head is no JSON object");
    BridgeMessageView message;
    const auto to = string_at(head, "to");
    const auto from = string_at(head, "from");
    if (!to || !from) return std::unexpected("the head lacks to or from");
    if (!is_single_path_component(*to)) return std::unexpected("the target's id cannot name a perch");
    if (!is_sender_from_a_machine(*from)) return std::unexpected("the sender names no machine");
    // The machine in an id is the one that published it, which the server vouches for.
    const auto from_origin = [&](std::string_view id) { return id.substr(id.rfind('@') + 1) == *origin; };
    // With the subject "kiv.msg.b.a", a sender "x@a" passes and "x@c" is dropped.
    if (!from_origin(*from)) return std::unexpected("the sender names another machine than the one it came from");
    message.to = *to;
    message.from = *from;
    // Asked separately so that a caller of the wrong type fails the message instead of passing as
    // absent.
    if (head.contains("caller")) {
        message.caller = string_at(head, "caller");
        if (!message.caller || !is_sender_from_a_machine(*message.caller)) return std::unexpected("the asker names no machine");
        if (!from_origin(*message.caller)) return std::unexpected("the asker names another machine than the one it came from");
    }
    const std::string_view text = payload.substr(end + 1);
    if (text.size() > DEFAULT_MAX_FRAME) return std::unexpected("the text is longer than a local frame may be");
    if (!is_valid_utf8(text)) return std::unexpected("the text is not valid UTF-8");
    // Trimmed for this test only; the text handed on keeps its white space.
    if (trim_white_space(text).empty()) return std::unexpected("the text is empty");
    message.text = text;
    return message;
}

std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view subject, std::string_view payload) {
    auto read = decode_bridge_message_view(subject, payload);
    if (!read) return std::unexpected(std::move(read.error()));
    // Copying the text ends the result's dependence on the payload, which may then be freed.
    return BridgeMessage{std::move(read->to), std::move(read->from), std::move(read->caller), std::string(read->text)};
}

}  // namespace kiv
