#include <atomic>
#include <random>
#include <string>
#include <system_error>

#include "platform/file_access.h"
#include "platform/replace_file.h"

namespace kiv {

bool replace_file_content(const std::filesystem::path& path, std::string_view bytes) {
    // Unique per process and call, so concurrent writers never share a temporary file.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    std::filesystem::path temporary = path;
    temporary += "." + std::to_string(random()) + "-" + std::to_string(counter++) + ".tmp";

    // Owner-only from its first byte: the file that takes the name is this one.
    const bool written = !write_new_private_file(temporary, bytes);
    if (written && !replace_file(temporary, path)) {
        return true;
    }
    std::error_code ignored;  // the temporary file is ours; failing to remove it changes nothing else
    std::filesystem::remove(temporary, ignored);
    return false;
}

}  // namespace kiv
