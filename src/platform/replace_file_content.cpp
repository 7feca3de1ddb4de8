#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "platform/replace_file.h"

namespace kiv {

bool replace_file_content(const std::filesystem::path& path, std::string_view bytes) {
    // Unique per process and call, so concurrent writers never share a temporary file.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    std::filesystem::path temporary = path;
    temporary += "." + std::to_string(random()) + "-" + std::to_string(counter++) + ".tmp";

    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        written = !out.fail();
    }
    if (written && !replace_file(temporary, path)) {
        return true;
    }
    std::error_code ignored;  // the temporary file is ours; failing to remove it changes nothing else
    std::filesystem::remove(temporary, ignored);
    return false;
}

}  // namespace kiv
