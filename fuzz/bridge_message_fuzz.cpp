// A bridge's reading of what anyone with rights on the NATS server may publish on its subject: the
// first line of the input is the subject, the rest the message. A message is taken only whole and
// as a bridge writes it: written again, it reads back the same, its sender's machine is the one the
// subject names, and its text is valid UTF-8 within a frame's limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/bridge_message.h"
#include "kiv/listen.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    const std::string_view subject = end == std::string_view::npos ? input : input.substr(0, end);
    const std::string_view payload = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const auto message = kiv::decode_bridge_message(subject, payload);
    if (!message) return 0;
    const auto origin = kiv::subject_origin(subject);
    if (!origin || !message->from.ends_with("@" + *origin)) __builtin_trap();
    if (!kiv::is_valid_utf8(message->text) || message->text.size() > kiv::DEFAULT_MAX_FRAME) __builtin_trap();
    const auto again = kiv::decode_bridge_message(subject, kiv::encode_bridge_message(*message));
    if (!again || again->to != message->to || again->from != message->from || again->caller != message->caller ||
        again->text != message->text) {
        __builtin_trap();
    }
    return 0;
}
