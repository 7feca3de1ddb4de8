#pragma once

// The receiving end of the message frame that send writes: a 4-byte big-endian length, then that
// many bytes of text, one frame per connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kiv/listen.h"
#include "platform/net.h"

namespace kiv {

// The text of a frame, split as send composes it.
struct FrameText {
    std::string from;  // after "__REPLY_TO__:" on the first line; empty when there is none
    std::string text;  // the rest, less one final line feed
};

// Splits a frame's text. Bytes that are not valid UTF-8 become U+FFFD: the text is data to show or
// hand on, and is never interpreted.
FrameText parse_frame_text(std::string_view frame_text);

// Reads the one frame of a connection: the error says why it was dropped (cut short, longer than
// `max_length`, not complete by `deadline`). A frame is taken whole or not at all.
std::expected<std::string, std::string> read_frame(TcpConnection& connection, std::uint32_t max_length,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace kiv
