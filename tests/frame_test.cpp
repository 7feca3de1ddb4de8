/*
 * Runs parse_frame_text over a table of raw frames and compares the sender and the text it splits
 * off. A failed row does not stop the later ones, and its label says which one failed.
 */
#include "delivery/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(FrameText, SplitsTheSenderFromTheText) {
    struct Row {
        const char* what;
        std::string frame;
        std::string from;
        std::string text;
    };
    // One closing line feed is dropped from the text and no more: "a\nb\n\n" gives "a\nb\n". The
    // NUL row passes its length, 30, because a string built from the bare literal would end at the
    // NUL.
    const Row rows[] = {
        {"sender and text", "__REPLY_TO__:boss\nhello\n", "boss", "hello"},
        {"no sender", "hello\n", "", "hello"},
        {"text of several lines", "__REPLY_TO__:boss\na\nb\n\n", "boss", "a\nb\n"},
        {"reply-to without a line feed is text", "__REPLY_TO__:boss", "", "__REPLY_TO__:boss"},
        {"empty sender", "__REPLY_TO__:\nhi\n", "", "hi"},
        {"bytes that are not UTF-8", "__REPLY_TO__:b\xFF\nx\xFE\n", "b\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
        // No sender can send these: the message is taken, with no one to answer.
        {"NUL in the sender", std::string("__REPLY_TO__:boss\0OWL_ID=x\nhi\n", 30), "", "hi"},
        {"escape in the sender", "__REPLY_TO__:bo\x1B[2Jss\nhi\n", "", "hi"},
        {"carriage return ending the sender", "__REPLY_TO__:boss\r\nhi\n", "", "hi"},
    };
    for (const Row& row : rows) {
        const FrameText parsed = parse_frame_text(row.frame);
        EXPECT_EQ(parsed.from, row.from) << row.what;
        EXPECT_EQ(parsed.text, row.text) << row.what;
    }
}

}  // namespace
}  // namespace kiv
