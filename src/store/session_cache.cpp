#include "store/session_cache.h"

#include <system_error>

#include "kiv/home.h"
#include "platform/replace_file.h"
#include "platform/text.h"
#include "store/files.h"

namespace kiv {

std::filesystem::path session_cache_path(const Home& home) {
    return home.owlery() / ".session-cache";
}

std::filesystem::path session_cache_path() {
    return owlery_dir() / ".session-cache";
}

void clear_session_cache(const Home& home) {
    // Nothing to clear, or nothing we may clear: either way stop goes on.
    (void)remove_file(session_cache_path(home));
}

std::string without_session_lines(std::string_view text, std::string_view id) {
    const std::string suffix = "\t" + std::string(id);
    std::string kept;
    kept.reserve(text.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.ends_with(suffix)) {
            kept.append(line);
            kept.push_back('\n');
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return kept;
}

void forget_session(std::string_view id) {
    forget_session(environment_home(), id);
}

void forget_session(const Home& home, std::string_view id) {
    const std::filesystem::path path = session_cache_path(home);
    const auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return;
    // Written beside the cache and moved over it, so a reader sees the old or the new cache, never
    // half of one. A failed rewrite leaves the old cache, which only costs a stale line.
    replace_file_content(path, without_session_lines(*text, id));
}

}  // namespace kiv
