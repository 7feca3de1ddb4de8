/*
 * On POSIX a path's native bytes serve as the UTF-8 text themselves, so crossing over is a copy;
 * path_to_utf8 alone refuses invalid bytes, and path_display replaces them.
 */
#include "platform/path_text.h"

#include "platform/text.h"

namespace kiv {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

std::optional<std::string> path_for_c_library(const std::filesystem::path& path) {
    return path.native();
}

std::string path_display(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

bool name_is_kept_as_is(std::string_view) {
    return true;
}

// Does not look at the disk; a path ending in a slash gives an empty name.
std::filesystem::path stored_name(const std::filesystem::path& path) {
    return path.filename();
}

}  // namespace kiv
