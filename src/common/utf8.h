#pragma once

#include <string>
#include <string_view>

namespace kiv {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart, which is how text from a file name or a child process is shown.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace kiv
