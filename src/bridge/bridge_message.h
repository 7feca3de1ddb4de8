#pragma once

// A message as one bridge publishes it for another, on a subject of the machine it is for (below):
// a line of JSON naming the agent there and the sender (with the machine it wrote from), a
// line feed, then the text. Anything with rights on the server can publish there, so the reading
// side takes nothing on trust: every part is checked, and a message that fails is dropped whole.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The subjects: "kiv.msg.HOST.ORIGIN" for messages from the machine ORIGIN to HOST (a server with a
// user per machine lets each publish with its own name as ORIGIN only, so a sender's machine cannot be
// forged); "kiv.msg.HOST.*", all the messages a bridge takes; the receipts.
std::string message_subject(std::string_view host, std::string_view origin);
std::string messages_for(std::string_view host);
// The machine a message's subject says it came from; absent when the subject is not a message's.
std::optional<std::string> subject_origin(std::string_view subject);
// "kiv.receipt.WAITING.ANSWERING.TOKEN": the receipt the bridge of WAITING waits for, of a message it
// published for ANSWERING. A server with a user per machine lets each subscribe to receipts naming
// it as WAITING only, and publish those naming it as ANSWERING only: a machine answers only for what
// was sent to it, and learns of no other's.
std::string receipt_subject(std::string_view waiting, std::string_view answering, std::string_view token);
// The receipts the bridge of `waiting` subscribes to.
std::string receipts_for(std::string_view waiting);
// Whether the bridge of `answering` may publish a receipt to `subject` for a message that came from
// `origin`: only the receipt subject of that pair and a token (of a bridge name's characters),
// nothing else whatever a message names.
bool is_receipt_subject(std::string_view subject, std::string_view origin, std::string_view answering);

// The subjects of the stream that keeps the messages of every machine until their bridge takes them.
inline constexpr const char* BRIDGE_STREAM_SUBJECTS = "kiv.msg.*.*";

// The header naming where the receiving bridge sends its receipt.
inline constexpr const char* RECEIPT_HEADER = "Kiv-Receipt";
// The longest head line a bridge reads.
inline constexpr std::size_t BRIDGE_HEAD_LIMIT = 64 * 1024;

struct BridgeMessage {
    std::string to;    // the agent's id on the receiving machine
    std::string from;  // "id@host": the sender and its machine
    // A ring's asker ("id@host"), whom the message names as its sender when it must wait there.
    std::optional<std::string> caller = std::nullopt;
    std::string text;
};

// A message as it is read, its text left where it is in the payload it was read from (and valid as
// long as that is): a bridge holds each message it took this way, not also as a copy, until it is
// delivered.
struct BridgeMessageView {
    std::string to;
    std::string from;
    std::optional<std::string> caller = std::nullopt;
    std::string_view text;
};

std::string encode_bridge_message(const BridgeMessage& message);
// The message read from `payload` published on `subject`, or why it is dropped: a subject that names
// no machine it came from, no head line, a head that is no JSON object of the known keys, an id that
// cannot name a perch, a sender (or asker) that names no machine or another than the subject's, text
// that is no UTF-8, empty or longer than a local frame may be.
std::expected<BridgeMessageView, std::string> decode_bridge_message_view(std::string_view subject, std::string_view payload);
// The same, its text copied out of the payload.
std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view subject, std::string_view payload);

}  // namespace kiv
