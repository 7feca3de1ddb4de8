#pragma once

// The operating system's own words for an error, as UTF-8 text.

#include <string>
#include <system_error>

namespace kiv {

// The system's message for `error`, without a trailing line end. On Windows, errors of the system
// category come from FormatMessageW, so the text is right whatever the ANSI code page is.
std::string error_text(const std::error_code& error);

}  // namespace kiv
