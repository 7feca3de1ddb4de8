#pragma once

// The message frame, both ends: a 4-byte big-endian length, then that many bytes of text, one frame
// per connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace kiv {

// The acknowledgement, beyond the frame: a listener that says so in its info file (the key
// FRAME_ACK_KEY holding FRAME_ACK_VERSION) writes this one byte back once it has handed the message
// over or committed it to its spool, and a sender that reads the key waits for it. Agents of other
// kinds never see it: they do not write the key, so nobody waits for them, and a sender of another
// kind closes after its frame, never reading what comes back.
inline constexpr char FRAME_ACK = '\x06';
inline constexpr std::string_view FRAME_ACK_KEY = "frame_ack";
inline constexpr std::uint32_t FRAME_ACK_VERSION = 1;

// The bytes of one TCP message frame: a 4-byte big-endian length, then "__REPLY_TO__:" + from + "\n"
// + text + "\n" (without the first line when from is empty). Absent when the text is too long for
// the length field.
std::optional<std::string> message_frame(std::string_view from, std::string_view text);

// The text of a frame, split as message_frame composes it.
struct FrameText {
    std::string from;  // after "__REPLY_TO__:" on the first line; empty when there is none
    std::string text;  // the rest, less one final line feed
};

// Splits a frame's text. Bytes that are not valid UTF-8 become U+FFFD: the text is data to show or
// hand on, and is never interpreted.
FrameText parse_frame_text(std::string_view frame_text);
// The same for a frame read into a string of its own, whose buffer becomes the text when it is
// valid UTF-8 (as every sender of ours writes it): a large frame is not copied.
FrameText parse_frame_text(std::string&& frame_text);

// Reads the one frame of a connection: the error says why it was dropped (cut short, longer than
// `max_length`, not complete by `deadline`). A frame is taken whole or not at all.
std::expected<std::string, std::string> read_frame(TcpConnection& connection, std::uint32_t max_length,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace kiv
