#include "platform/path_text.h"

#include "platform/win32_utf16.h"

namespace kiv {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(widen(text));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    return narrow_strict(path.native());
}

std::optional<std::string> path_for_c_library(const std::filesystem::path& path) {
    return narrow_strict(path.native());
}

std::string path_display(const std::filesystem::path& path) {
    return narrow_lossy(path.native());
}

}  // namespace kiv
