#include "delivery/frame.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "platform/text.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::size_t kReadChunk = 64 * 1024;

// Fills `into` completely; false (with the reason) when the peer ends early or time runs out.
std::expected<void, std::string> read_exactly(TcpConnection& connection, std::span<char> into,
                                              Clock::time_point deadline) {
    while (!into.empty()) {
        auto got = connection.read_some(into, deadline);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(std::string("frame not complete in time"));
        if (**got == 0) return std::unexpected(std::string("frame cut short"));
        into = into.subspan(**got);
    }
    return {};
}

}  // namespace

FrameText parse_frame_text(std::string_view frame_text) {
    FrameText parsed;
    if (frame_text.starts_with(kReplyTo)) {
        if (const std::size_t end = frame_text.find('\n'); end != std::string_view::npos) {
            // A sender id with control characters in it is no id anyone sends from (send refuses them):
            // the message is taken without a sender to reply to.
            const std::string_view from = frame_text.substr(kReplyTo.size(), end - kReplyTo.size());
            if (!holds_control_character(from)) parsed.from = to_valid_utf8(from);
            frame_text.remove_prefix(end + 1);
        }
    }
    if (frame_text.ends_with('\n')) frame_text.remove_suffix(1);
    parsed.text = to_valid_utf8(frame_text);
    return parsed;
}

FrameText parse_frame_text(std::string&& frame_text) {
    if (!is_valid_utf8(frame_text)) return parse_frame_text(std::string_view(frame_text));
    FrameText parsed;
    std::size_t start = 0;
    if (std::string_view(frame_text).starts_with(kReplyTo)) {
        if (const std::size_t end = frame_text.find('\n'); end != std::string::npos) {
            const std::string_view from = std::string_view(frame_text).substr(kReplyTo.size(), end - kReplyTo.size());
            if (!holds_control_character(from)) parsed.from = std::string(from);
            start = end + 1;
        }
    }
    if (frame_text.size() > start && frame_text.back() == '\n') frame_text.pop_back();
    frame_text.erase(0, start);
    parsed.text = std::move(frame_text);
    return parsed;
}

std::expected<std::string, std::string> read_frame(TcpConnection& connection, std::uint32_t max_length,
                                                   Clock::time_point deadline) {
    char header[4];
    if (auto read = read_exactly(connection, header, deadline); !read) return std::unexpected(read.error());
    std::uint32_t length = 0;
    for (const char byte : header) length = (length << 8) | static_cast<std::uint8_t>(byte);
    if (length > max_length) {
        return std::unexpected("frame of " + std::to_string(length) + " bytes is over the limit of " +
                               std::to_string(max_length));
    }
    // The text grows as its bytes arrive: a length claimed by a peer that then sends nothing costs
    // nothing, so many such peers at once cannot take the limit each in memory.
    std::string text;
    char chunk[kReadChunk];
    while (text.size() < length) {
        const std::size_t wanted = std::min<std::size_t>(sizeof(chunk), length - text.size());
        if (auto read = read_exactly(connection, std::span<char>(chunk, wanted), deadline); !read) {
            return std::unexpected(read.error());
        }
        text.append(chunk, wanted);
    }
    return text;
}

std::optional<std::string> message_frame(std::string_view from, std::string_view text) {
    std::string body;
    if (!from.empty()) {
        body = "__REPLY_TO__:";
        body.append(from);
        body.push_back('\n');
    }
    body.append(text);
    body.push_back('\n');
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame.append(body);
    return frame;
}

}  // namespace kiv
