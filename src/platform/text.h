#pragma once

#include <string>
#include <string_view>

namespace kiv {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart, which is how text from a file name or a child process is shown.
std::string to_valid_utf8(std::string_view bytes);
// The same for a string of its own, given back as it is (no copy) when it is valid already.
std::string into_valid_utf8(std::string&& bytes);

// The text without leading and trailing characters of the Unicode White_Space property (tab to
// carriage return, space, U+0085, no-break space, the ideographic space and the other Unicode
// spaces). Bytes that are not valid UTF-8 are not white space and stop the trim.
std::string_view trim_white_space(std::string_view text);

// True when the text holds a C0 control character (tab and line breaks included) or DEL.
bool holds_control_character(std::string_view text);

// The position of the first character of the Unicode White_Space property, or npos.
std::size_t find_white_space(std::string_view text);

// At most `limit` bytes of the text, cut at the start of the character the limit falls in (at most
// three bytes back in UTF-8; bytes that are no UTF-8 are cut where they fall).
std::string_view utf8_head(std::string_view text, std::size_t limit);

// A program's name as processes are compared by it: the file name (the text after the last "/" or
// "\\") in ASCII lower case, without a final ".exe" ("owl" for "C:\\kiv\\OWL.EXE" and "/usr/bin/owl").
std::string program_name(std::string_view path);

}  // namespace kiv
